route_tables_vpc-2e605ed792c169d23 = {
  "org_rtb-ddee20befcd313b57" = {
    main = true
    ctrl_managed = false
    routes = {
    }
    tags = {
      "Name" = "quorvel-rtb-ddee20befcd313b57"
      "migrated-by" = "kt"
    }
  }
  "org_rtb-1df71cc552563d2bc" = {
    main = false
    ctrl_managed = true
    routes = {
      "0.0.0.0/0" = {
        destination = "0.0.0.0/0"
        destination_type = "destination_cidr_block"
        target = "igw-673ca136f8b066eeb"
        target_type = "gateway_id"
      }
      "10.99.0.0/16" = {
        destination = "10.99.0.0/16"
        destination_type = "destination_cidr_block"
        target = "tgw-b960e26ec63d69e6d"
        target_type = "transit_gateway_id"
      }
      "198.51.100.0/24" = {
        destination = "198.51.100.0/24"
        destination_type = "destination_cidr_block"
        target = "igw-673ca136f8b066eeb"
        target_type = "gateway_id"
      }
    }
    tags = {
      "Name" = "quorvel-batch-routes"
      "migrated-by" = "kt"
    }
  }
}
