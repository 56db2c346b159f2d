# The providers of this configuration: Terraform takes one set of provider
# requirements per folder, so both are required here.
terraform {
  required_version = ">= 1.3.0"

  required_providers {
    quorvel = {
      source = "quorvel/quorvel"
    }
    azurerm = {
      source  = "hashicorp/azurerm"
      version = "~> 3.100"
    }
  }
}
