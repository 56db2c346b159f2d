variable "route_tables_vpc-e6ec780f3bccdd6db" {
  description = "Route tables of vpc-e6ec780f3bccdd6db that the migration takes over, by \"org_\" and the id of each"
  type = map(object({
    main         = bool
    ctrl_managed = bool
    routes = map(object({
      destination      = string
      destination_type = string
      target           = string
      target_type      = string
    }))
    tags = map(string)
  }))
}

module "vpc-e6ec780f3bccdd6db" {
  source = "../module_aws_brownfield_spoke_vpc"

  providers = {
    aws = aws.spoke_us_east_1
  }

  cutover = false

  vpc_id       = "vpc-e6ec780f3bccdd6db"
  vpc_name     = "web-prod"
  region       = "us-east-1"
  account_name = "aws-${var.account_id}"
  gw_name      = "web-prod-spoke"
  gw_size      = "t3.medium"
  gw_zones     = ["us-east-1a", "us-east-1b"]
  hpe          = null

  max_hpe_performance = null

  vpc_cidr            = ["10.10.0.0/16"]
  vpc_cidr_for_snat   = ["10.10.0.0/16"]
  qvl_cidr            = "100.64.0.0/26"
  add_vpc_cidr        = true
  enable_spoke_egress = false
  transit_gw_name     = null
  domain              = null

  igw_id = aws_internet_gateway.igw-vpc-e6ec780f3bccdd6db.id

  route_tables = var.route_tables_vpc-e6ec780f3bccdd6db
}

# The VPC's internet gateway, imported so that the module can route to it;
# its tags stay as the cloud holds them.
resource "aws_internet_gateway" "igw-vpc-e6ec780f3bccdd6db" {
  provider = aws.spoke_us_east_1
  vpc_id   = "vpc-e6ec780f3bccdd6db"

  lifecycle {
    ignore_changes = [tags, tags_all]
  }
}

resource "aws_subnet" "subnet-1b497430be473df02" {
  vpc_id = "vpc-e6ec780f3bccdd6db"
  cidr_block = "10.10.0.0/24"
  availability_zone = "us-east-1a"
  tags = {
    "Name" = "web-pub-a"
    "migrated-by" = "kt"
  }
  provider = aws.spoke_us_east_1
}

resource "aws_subnet" "subnet-589d04cf1dcd26dbb" {
  vpc_id = "vpc-e6ec780f3bccdd6db"
  cidr_block = "10.10.10.0/24"
  availability_zone = "us-east-1a"
  tags = {
    "Name" = "web-priv-a"
    "migrated-by" = "kt"
  }
  provider = aws.spoke_us_east_1
}

resource "aws_subnet" "subnet-f4220cdb9fd8d5645" {
  vpc_id = "vpc-e6ec780f3bccdd6db"
  cidr_block = "10.10.1.0/24"
  availability_zone = "us-east-1b"
  tags = {
    "Name" = "web-pub-b"
    "migrated-by" = "kt"
  }
  provider = aws.spoke_us_east_1
}

resource "aws_subnet" "subnet-1e0e1bd1282ef4119" {
  vpc_id = "vpc-e6ec780f3bccdd6db"
  cidr_block = "10.10.11.0/24"
  availability_zone = "us-east-1b"
  tags = {
    "Name" = "web-priv-b"
    "migrated-by" = "kt"
  }
  provider = aws.spoke_us_east_1
}

