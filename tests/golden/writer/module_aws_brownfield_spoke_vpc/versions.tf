terraform {
  required_version = ">= 1.3.0"

  required_providers {
    aws = {
      source = "hashicorp/aws"
    }
    quorvel = {
      source  = "quorvel/quorvel"
      version = "~> 2.22.0"
    }
  }
}
