

# VNet vnet1: subnet /subscriptions/0000-1111/resourceGroups/rg-app/providers/Microsoft.Network/virtualNetworks/vnet1/subnets/gw
# to the staged main route table /subscriptions/0000-1111/resourceGroups/rg-app/providers/Microsoft.Network/routeTables/vnet1-main-2
resource "azurerm_subnet_route_table_association" "vnet1_gw_vnet1-main-2" {
  provider       = azurerm.app
  subnet_id      = azurerm_subnet.vnet1_gw.id
  route_table_id = module.vnet1.azurerm_route_table_quorvel_managed_main[1].id
}