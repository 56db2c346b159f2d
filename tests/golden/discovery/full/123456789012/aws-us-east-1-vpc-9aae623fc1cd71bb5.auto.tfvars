route_tables_vpc-9aae623fc1cd71bb5 = {
  "org_rtb-f207e41172ee99b94" = {
    main = true
    ctrl_managed = false
    routes = {
    }
    tags = {
      "Name" = "quorvel-rtb-f207e41172ee99b94"
      "migrated-by" = "kt"
    }
  }
  "org_rtb-00a572ed072f53379" = {
    main = false
    ctrl_managed = true
    routes = {
      "10.10.0.0/16" = {
        destination = "10.10.0.0/16"
        destination_type = "destination_cidr_block"
        target = "pcx-810bc9a59c42e6d63"
        target_type = "vpc_peering_connection_id"
      }
    }
    tags = {
      "Name" = "quorvel-svc-private"
      "migrated-by" = "kt"
    }
  }
}
