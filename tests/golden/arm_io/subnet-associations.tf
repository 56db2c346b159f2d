

# VNet vnet1: subnet /subscriptions/0000-1111/resourceGroups/rg-app/providers/Microsoft.Network/virtualNetworks/vnet1/subnets/web
# to route table /subscriptions/0000-1111/resourceGroups/rg-app/providers/Microsoft.Network/routeTables/vnet1-rt-app
resource "azurerm_subnet_route_table_association" "vnet1_web_vnet1-rt-app" {
  provider       = azurerm.app
  subnet_id      = azurerm_subnet.vnet1_web.id
  route_table_id = module.vnet1.azurerm_route_table_quorvel_managed["vnet1-rt-app"].id
}

# VNet vnet1: subnet /subscriptions/0000-1111/resourceGroups/rg-app/providers/Microsoft.Network/virtualNetworks/vnet1/subnets/app
# to route table /subscriptions/0000-1111/resourceGroups/rg-app/providers/Microsoft.Network/routeTables/vnet1-main-1
resource "azurerm_subnet_route_table_association" "vnet1_app_vnet1-main-1" {
  provider       = azurerm.app
  subnet_id      = azurerm_subnet.vnet1_app.id
  route_table_id = module.vnet1.azurerm_route_table_quorvel_managed_main[0].id
}