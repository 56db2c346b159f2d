terraform {
  required_version = ">= 1.3.0"

  required_providers {
    quorvel = {
      source = "quorvel/quorvel"
    }
  }
}
