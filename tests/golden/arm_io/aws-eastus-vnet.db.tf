module "vnet_db" {
  source = "../module_azure_brownfield_spoke_vnet"

  providers = {
    azurerm = azurerm.db
  }

  vnet_name      = "vnet.db"
  resource_group = "rg-app"
  region         = "eastus"
  account_name   = var.account_name
  route_tables   = var.route_tables_vnet_db
}
