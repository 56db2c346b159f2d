# The controller credentials come from the provider's environment, never from
# these files.
provider "quorvel" {
  controller_ip = var.controller_ip
}

# One provider per AWS region, all in the migrated account; a VPC file and
# its resources name the one of their region, "spoke_" and the region's name
# with "_" for "-".
provider "aws" {
  alias  = "spoke_af_south_1"
  region = "af-south-1"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_ap_east_1"
  region = "ap-east-1"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_ap_east_2"
  region = "ap-east-2"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_ap_northeast_1"
  region = "ap-northeast-1"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_ap_northeast_2"
  region = "ap-northeast-2"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_ap_northeast_3"
  region = "ap-northeast-3"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_ap_south_1"
  region = "ap-south-1"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_ap_south_2"
  region = "ap-south-2"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_ap_southeast_1"
  region = "ap-southeast-1"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_ap_southeast_2"
  region = "ap-southeast-2"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_ap_southeast_3"
  region = "ap-southeast-3"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_ap_southeast_4"
  region = "ap-southeast-4"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_ap_southeast_5"
  region = "ap-southeast-5"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_ap_southeast_7"
  region = "ap-southeast-7"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_ca_central_1"
  region = "ca-central-1"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_ca_west_1"
  region = "ca-west-1"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_cn_north_1"
  region = "cn-north-1"

  assume_role {
    role_arn = "arn:aws-cn:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_cn_northwest_1"
  region = "cn-northwest-1"

  assume_role {
    role_arn = "arn:aws-cn:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_eu_central_1"
  region = "eu-central-1"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_eu_central_2"
  region = "eu-central-2"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_eu_north_1"
  region = "eu-north-1"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_eu_south_1"
  region = "eu-south-1"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_eu_south_2"
  region = "eu-south-2"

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

provider "aws" {
  alias  = "spoke_eu_west_2"
  region = "eu-west-2"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_eu_west_3"
  region = "eu-west-3"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_il_central_1"
  region = "il-central-1"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_me_central_1"
  region = "me-central-1"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_me_south_1"
  region = "me-south-1"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_mx_central_1"
  region = "mx-central-1"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_sa_east_1"
  region = "sa-east-1"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_us_east_1"
  region = "us-east-1"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_us_east_2"
  region = "us-east-2"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_us_gov_east_1"
  region = "us-gov-east-1"

  assume_role {
    role_arn = "arn:aws-us-gov:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_us_gov_west_1"
  region = "us-gov-west-1"

  assume_role {
    role_arn = "arn:aws-us-gov:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_us_west_1"
  region = "us-west-1"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

provider "aws" {
  alias  = "spoke_us_west_2"
  region = "us-west-2"

  assume_role {
    role_arn = "arn:aws:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

