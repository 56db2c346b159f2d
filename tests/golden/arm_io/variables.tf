variable "controller_ip" {
  description = "Address of the Quorvel controller"
  type        = string
}

variable "account_name" {
  description = "The controller's name of the Azure account whose VNets are migrated"
  type        = string
}
variable "route_tables_vnet1" {}
variable "route_tables_vnet_db" {}
