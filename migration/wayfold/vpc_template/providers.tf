# The provider settings; the providers' sources and versions are in versions.tf.
# The controller credentials and the client secrets of the Azure applications
# come from the providers' environment, never from these files.
provider "quorvel" {
  controller_ip = var.controller_ip
}

# One Azure provider per subscription of the account follows, each with the
# alias that the VNet files and association blocks of that subscription name.
