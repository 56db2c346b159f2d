# The Terraform file of one VNet for the Azure traffic switch (kt-arm-cutover).
#
# Save it as <vnet_name>.tf in the account folder,
# <terraform.terraform_output>/<subscription_id>/ (with account_folder: name,
# <account_name>/), one file per VNet of the input, and replace vnet-app1,
# rg-app, eastus and app-prod (the account's provider alias) with yours.
#
# The switch reads one line of it: the first one that starts with "cutover".
# "cutover = false" lets the switch run; the switch sets it to true and
# appends one azurerm_subnet_route_table_association block per subnet it
# moves, referring to
#   module.<vnet_name>.azurerm_route_table_quorvel_managed_main[0|1].id
#       (the staged tables <vnet_name>-main-1 and -main-2),
#   module.<vnet_name>.azurerm_route_table_quorvel_managed["<copy>"].id
#       (a copy tagged Org_RT = org_<original>),
#   azurerm_subnet.<vnet_name>_<subnet>.id
# (dots in the names written as "_"), with provider azurerm.<account_name>.
# For `terraform plan` the account folder must declare those: this module and
# the VNet's subnets. A revert cuts the file back to its size before the
# blocks and sets "cutover = false" again.
module "vnet-app1" {
  source = "../module_azure_brownfield_spoke_vnet"

  providers = {
    azurerm = azurerm.app-prod
  }

  vnet_name      = "vnet-app1"
  resource_group = "rg-app"
  region         = "eastus"
  cutover        = false
}
