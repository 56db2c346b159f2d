route_tables_vpc-c79cc131485a57fe2 = {
  "org_rtb-aa3d682e31c336fec" = {
    main = true
    ctrl_managed = false
    routes = {
    }
    tags = {
      "Name" = "quorvel-rtb-aa3d682e31c336fec"
      "migrated-by" = "kt"
    }
  }
  "org_rtb-4d16ae4bf22ec7239" = {
    main = false
    ctrl_managed = true
    routes = {
      "0.0.0.0/0" = {
        destination = "0.0.0.0/0"
        destination_type = "destination_cidr_block"
        target = "tgw-fa3be6332e1857310"
        target_type = "transit_gateway_id"
      }
    }
    tags = {
      "Name" = "quorvel-app-private"
      "migrated-by" = "kt"
    }
  }
}
