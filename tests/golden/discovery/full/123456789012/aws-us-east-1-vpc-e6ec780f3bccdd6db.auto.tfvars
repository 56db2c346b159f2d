route_tables_vpc-e6ec780f3bccdd6db = {
  "org_rtb-5b310e38690ea8083" = {
    main = true
    ctrl_managed = false
    routes = {
    }
    tags = {
      "Name" = "quorvel-rtb-5b310e38690ea8083"
      "migrated-by" = "kt"
    }
  }
  "org_rtb-eb9485a7aa3cbf991" = {
    main = false
    ctrl_managed = false
    routes = {
      "0.0.0.0/0" = {
        destination = "0.0.0.0/0"
        destination_type = "destination_cidr_block"
        target = "igw-37386b11039351771"
        target_type = "gateway_id"
      }
    }
    tags = {
      "Name" = "quorvel-web-public"
      "migrated-by" = "kt"
    }
  }
  "org_rtb-fb763ad56011b9582" = {
    main = false
    ctrl_managed = true
    routes = {
      "0.0.0.0/0" = {
        destination = "0.0.0.0/0"
        destination_type = "destination_cidr_block"
        target = "nat-ef1cf09a9fd4816c9"
        target_type = "nat_gateway_id"
      }
      "10.30.0.0/16" = {
        destination = "10.30.0.0/16"
        destination_type = "destination_cidr_block"
        target = "pcx-810bc9a59c42e6d63"
        target_type = "vpc_peering_connection_id"
      }
    }
    tags = {
      "Name" = "quorvel-web-private-a"
      "migrated-by" = "kt"
    }
  }
  "org_rtb-540ae31a351b2f55a" = {
    main = false
    ctrl_managed = true
    routes = {
      "0.0.0.0/0" = {
        destination = "0.0.0.0/0"
        destination_type = "destination_cidr_block"
        target = "nat-ef1cf09a9fd4816c9"
        target_type = "nat_gateway_id"
      }
      "10.30.0.0/16" = {
        destination = "10.30.0.0/16"
        destination_type = "destination_cidr_block"
        target = "pcx-810bc9a59c42e6d63"
        target_type = "vpc_peering_connection_id"
      }
    }
    tags = {
      "Name" = "quorvel-web-private-b"
      "migrated-by" = "kt"
    }
  }
}
