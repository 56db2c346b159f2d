module "vnet1" {
  source = "../module_azure_brownfield_spoke_vnet"

  providers = {
    azurerm = azurerm.app
  }

  vnet_name      = "vnet1"
  resource_group = "rg-app"
  region         = "eastus"
  account_name   = var.account_name
  route_tables   = var.route_tables_vnet1
}
