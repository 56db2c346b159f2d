module "${module_label}" {
  source = "${module_source}"

  providers = {
    azurerm = azurerm.${provider}
  }

  vnet_name      = "${vpc_id}"
  resource_group = "${resource_group}"
  region         = "${region}"
  account_name   = var.account_name
  route_tables   = var.${route_tables}
}
