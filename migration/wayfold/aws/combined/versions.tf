terraform {
  required_version = ">= 1.3.0"

  required_providers {
    aws = {
      source = "hashicorp/aws"
    }
    quorvel = {
{% if data.quorvel_provider %}
      source  = "quorvel/quorvel"
      version = {{ data.quorvel_provider | hcl }}
{% else %}
      source = "quorvel/quorvel"
{% endif %}
    }
  }
}

