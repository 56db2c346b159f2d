route_tables_vnet1 = {
  "org_rt-app" = {
    Main = "False"
    ctrl_managed = "True"
    region = "East US"
    disable_bgp_propagation = true
    routes = {
      route_1 = {
        destination = "10.1.0.0/16"
        target = "10.0.0.4"
        type = "VirtualAppliance"
        name = "to-virtualappliance"
      }
      route_2 = {
        destination = "0.0.0.0/0"
        target = "None"
        type = "Internet"
        name = "to-internet"
      }
    }
    tags = {
      "env" = "prod"
      "Name" = "quorvel-rt-app"
    }
  }
  "org_rt-web" = {
    Main = "False"
    ctrl_managed = "True"
    region = "East US"
    disable_bgp_propagation = true
    routes = {
      route_1 = {
        destination = "10.1.0.0/16"
        target = "10.0.0.4"
        type = "VirtualAppliance"
        name = "to-virtualappliance"
      }
      route_2 = {
        destination = "0.0.0.0/0"
        target = "None"
        type = "Internet"
        name = "to-internet"
      }
    }
    tags = {
      "env" = "prod"
      "Name" = "quorvel-rt-web"
    }
  }
}
