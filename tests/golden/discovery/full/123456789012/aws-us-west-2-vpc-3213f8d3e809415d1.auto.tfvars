route_tables_vpc-3213f8d3e809415d1 = {
  "org_rtb-c040a3fe9a1d2760a" = {
    main = true
    ctrl_managed = false
    routes = {
    }
    tags = {
      "Name" = "quorvel-rtb-c040a3fe9a1d2760a"
      "migrated-by" = "kt"
    }
  }
  "org_rtb-0286788009ab15c40" = {
    main = false
    ctrl_managed = false
    routes = {
      "0.0.0.0/0" = {
        destination = "0.0.0.0/0"
        destination_type = "destination_cidr_block"
        target = "igw-61ca672cccfaed0ee"
        target_type = "gateway_id"
      }
    }
    tags = {
      "Name" = "quorvel-web-dr-public"
      "migrated-by" = "kt"
    }
  }
  "org_rtb-3614b48d7407639fe" = {
    main = false
    ctrl_managed = true
    routes = {
    }
    tags = {
      "Name" = "quorvel-web-dr-private"
      "migrated-by" = "kt"
    }
  }
}
