# The controller credentials come from the provider's environment, never from
# these files.
provider "quorvel" {
  controller_ip = var.controller_ip
}

# One provider per region of the account in the input, all in the migrated
# account; a VPC file and its resources name the one of their region,
# "spoke_" and the region's name with "_" for "-".
provider "aws" {
  alias  = "spoke_us_east_1"
  region = "us-east-1"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_eu_west_1"
  region = "eu-west-1"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

