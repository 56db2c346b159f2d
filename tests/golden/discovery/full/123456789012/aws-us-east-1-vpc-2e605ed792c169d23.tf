variable "route_tables_vpc-2e605ed792c169d23" {
  description = "Route tables of vpc-2e605ed792c169d23 that the migration takes over, by \"org_\" and the id of each"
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

module "vpc-2e605ed792c169d23" {
  source = "../module_aws_brownfield_spoke_vpc"

  providers = {
    aws = aws.spoke_us_east_1
  }

  cutover = false

  vpc_id       = "vpc-2e605ed792c169d23"
  vpc_name     = "legacy-batch"
  region       = "us-east-1"
  account_name = "aws-${var.account_id}"
  gw_name      = "legacy-batch-spoke"
  gw_size      = "t3.medium"
  gw_zones     = ["us-east-1a", "us-east-1b"]
  hpe          = null

  max_hpe_performance = null

  vpc_cidr            = ["10.40.0.0/16"]
  vpc_cidr_for_snat   = ["10.40.0.0/16"]
  qvl_cidr            = "100.64.0.128/26"
  add_vpc_cidr        = true
  enable_spoke_egress = false
  transit_gw_name     = null
  domain              = null

  igw_id = aws_internet_gateway.igw-vpc-2e605ed792c169d23.id

  route_tables = var.route_tables_vpc-2e605ed792c169d23
}

# The VPC's internet gateway, imported so that the module can route to it;
# its tags stay as the cloud holds them.
resource "aws_internet_gateway" "igw-vpc-2e605ed792c169d23" {
  provider = aws.spoke_us_east_1
  vpc_id   = "vpc-2e605ed792c169d23"

  lifecycle {
    ignore_changes = [tags, tags_all]
  }
}

resource "aws_subnet" "subnet-375895d11e6c510a8" {
  vpc_id = "vpc-2e605ed792c169d23"
  cidr_block = "10.40.0.0/24"
  availability_zone = "us-east-1a"
  ipv6_cidr_block = "2400:6500:8380:e500::/64"
  tags = {
    "Name" = "batch-a"
    "migrated-by" = "kt"
  }
  provider = aws.spoke_us_east_1
}

resource "aws_subnet" "subnet-ad32cfc2a113ebfae" {
  vpc_id = "vpc-2e605ed792c169d23"
  cidr_block = "10.40.1.0/24"
  availability_zone = "us-east-1b"
  tags = {
    "Name" = "batch-b"
    "migrated-by" = "kt"
  }
  provider = aws.spoke_us_east_1
}

