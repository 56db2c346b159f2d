route_tables_vpc-accf66aef0baa1f53 = {
  "org_rtb-9dd0c31e3b486be08" = {
    main = true
    ctrl_managed = false
    routes = {
    }
    tags = {
      "Name" = "quorvel-rtb-9dd0c31e3b486be08"
      "migrated-by" = "kt"
    }
  }
  "org_rtb-e30121616364dc638" = {
    main = false
    ctrl_managed = true
    routes = {
      "0.0.0.0/0" = {
        destination = "0.0.0.0/0"
        destination_type = "destination_cidr_block"
        target = "tgw-17f54a1f31e2c05f8"
        target_type = "transit_gateway_id"
      }
    }
    tags = {
      "Name" = "quorvel-data-dr-private"
      "migrated-by" = "kt"
    }
  }
}
