route_tables_vpc-0a1b = {
  "org_rtb-0main" = {
    main = true
    ctrl_managed = true
    routes = {
      "0.0.0.0/0" = {
        destination = "0.0.0.0/0"
        destination_type = "destination_cidr_block"
        target = "igw-0aaa"
        target_type = "gateway_id"
      }
    }
    tags = {
      "Name" = "quorvel-public"
    }
  }
  "org_rtb-0app" = {
    main = false
    ctrl_managed = true
    routes = {
      "0.0.0.0/0" = {
        destination = "0.0.0.0/0"
        destination_type = "destination_cidr_block"
        target = "nat-0bbb"
        target_type = "nat_gateway_id"
      }
    }
    tags = {
      "Name" = "quorvel-app"
      "env" = "prod"
    }
  }
}
