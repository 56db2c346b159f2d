# VNet ${vnet_name}: subnet ${subnet_id}
# to route table ${route_table_id}
resource "azurerm_subnet_route_table_association" "${rname}" {
  provider       = azurerm.${provider}
  subnet_id      = ${subnet_ref}
  route_table_id = ${route_table_ref}
}