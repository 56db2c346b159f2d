
terraform import azurerm_subnet_route_table_association.vnet1_web_vnet1-rt-app /subscriptions/0000-1111/resourceGroups/rg-app/providers/Microsoft.Network/virtualNetworks/vnet1/subnets/web
terraform import azurerm_subnet_route_table_association.vnet1_app_vnet1-main-1 /subscriptions/0000-1111/resourceGroups/rg-app/providers/Microsoft.Network/virtualNetworks/vnet1/subnets/app