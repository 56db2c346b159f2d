variable "route_tables_vpc-3213f8d3e809415d1" {
  description = "Route tables of vpc-3213f8d3e809415d1 that the migration takes over, by \"org_\" and the id of each"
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

module "vpc-3213f8d3e809415d1" {
  source = "../module_aws_brownfield_spoke_vpc"

  providers = {
    aws = aws.spoke_us_west_2
  }

  cutover = false

  vpc_id       = "vpc-3213f8d3e809415d1"
  vpc_name     = "web-dr"
  region       = "us-west-2"
  account_name = "aws-${var.account_id}"
  gw_name      = "web-dr-spoke"
  gw_size      = "t3.medium"
  gw_zones     = ["us-west-2a", "us-west-2b"]
  hpe          = null

  max_hpe_performance = null

  vpc_cidr            = ["10.110.0.0/16"]
  vpc_cidr_for_snat   = ["10.110.0.0/16"]
  qvl_cidr            = "100.64.1.0/26"
  add_vpc_cidr        = true
  enable_spoke_egress = true
  transit_gw_name     = null
  domain              = null

  igw_id = aws_internet_gateway.igw-vpc-3213f8d3e809415d1.id

  route_tables = var.route_tables_vpc-3213f8d3e809415d1
}

# The VPC's internet gateway, imported so that the module can route to it;
# its tags stay as the cloud holds them.
resource "aws_internet_gateway" "igw-vpc-3213f8d3e809415d1" {
  provider = aws.spoke_us_west_2
  vpc_id   = "vpc-3213f8d3e809415d1"

  lifecycle {
    ignore_changes = [tags, tags_all]
  }
}

resource "aws_subnet" "subnet-e84e6c547fc113534" {
  vpc_id = "vpc-3213f8d3e809415d1"
  cidr_block = "10.110.0.0/24"
  availability_zone = "us-west-2a"
  tags = {
    "Name" = "web-dr-pub-a"
    "migrated-by" = "kt"
  }
  provider = aws.spoke_us_west_2
}

resource "aws_subnet" "subnet-eb9353214702917ca" {
  vpc_id = "vpc-3213f8d3e809415d1"
  cidr_block = "10.110.10.0/24"
  availability_zone = "us-west-2a"
  tags = {
    "Name" = "web-dr-priv-a"
    "migrated-by" = "kt"
  }
  provider = aws.spoke_us_west_2
}

resource "aws_subnet" "subnet-5ff286176e2700581" {
  vpc_id = "vpc-3213f8d3e809415d1"
  cidr_block = "10.110.1.0/24"
  availability_zone = "us-west-2b"
  tags = {
    "Name" = "web-dr-pub-b"
    "migrated-by" = "kt"
  }
  provider = aws.spoke_us_west_2
}

resource "aws_subnet" "subnet-f5b578c703c4e0757" {
  vpc_id = "vpc-3213f8d3e809415d1"
  cidr_block = "10.110.11.0/24"
  availability_zone = "us-west-2b"
  tags = {
    "Name" = "web-dr-priv-b"
    "migrated-by" = "kt"
  }
  provider = aws.spoke_us_west_2
}

