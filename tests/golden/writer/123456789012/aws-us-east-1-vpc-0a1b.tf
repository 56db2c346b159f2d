variable "route_tables_vpc-0a1b" {
  description = "Route tables of vpc-0a1b that the migration takes over, by \"org_\" and the id of each"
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

module "vpc-0a1b" {
  source = "../module_aws_brownfield_spoke_vpc"

  providers = {
    aws = aws.spoke_us_east_1
  }

  cutover = false

  vpc_id       = "vpc-0a1b"
  vpc_name     = "app"
  region       = "us-east-1"
  account_name = "aws-${var.account_id}"
  gw_name      = "app-spoke"
  gw_size      = "t3.small"
  gw_zones     = ["us-east-1a", "us-east-1b"]
  hpe          = null

  vpc_cidr            = ["10.1.0.0/16"]
  vpc_cidr_for_snat   = ["10.1.0.0/16", "100.64.0.0/16"]
  qvl_cidr            = "10.254.0.0/24"
  add_vpc_cidr        = true
  enable_spoke_egress = true
  transit_gw_name     = null
  domain              = null

  igw_id = aws_internet_gateway.igw-vpc-0a1b.id

  route_tables = var.route_tables_vpc-0a1b
}

# The VPC's internet gateway, imported so that the module can route to it;
# its tags stay as the cloud holds them.
resource "aws_internet_gateway" "igw-vpc-0a1b" {
  provider = aws.spoke_us_east_1
  vpc_id   = "vpc-0a1b"

  lifecycle {
    ignore_changes = [tags, tags_all]
  }
}

resource "aws_subnet" "subnet-0a1" {
  vpc_id = "vpc-0a1b"
  cidr_block = "10.1.1.0/24"
  availability_zone = "us-east-1a"
  tags = {
    "Name" = "subnet-0a1"
    "migrated-by" = "kt"
  }
  provider = aws.spoke_us_east_1
}

resource "aws_subnet" "subnet-0b2" {
  vpc_id = "vpc-0a1b"
  cidr_block = "10.1.2.0/24"
  availability_zone = "us-east-1b"
  tags = {
    "Name" = "subnet-0b2"
    "migrated-by" = "kt"
  }
  provider = aws.spoke_us_east_1
}

resource "aws_route_table_association" "subnet-0a1_rtb-0new" {
  provider       = aws.spoke_us_east_1
  subnet_id      = aws_subnet.subnet-0a1.id
  route_table_id = module.vpc-0a1b.aws_route_table_quorvel_managed["org_rtb-0app"].id
}

resource "aws_route_table_association" "subnet-0b2_rtb-0nmain" {
  provider       = aws.spoke_us_east_1
  subnet_id      = aws_subnet.subnet-0b2.id
  route_table_id = module.vpc-0a1b.aws_route_table_quorvel_managed["org_rtb-0main"].id
}

resource "aws_main_route_table_association" "vpc-0a1b_rtb-0nmain" {
  provider       = aws.spoke_us_east_1
  vpc_id         = "vpc-0a1b"
  route_table_id = module.vpc-0a1b.aws_route_table_quorvel_managed["org_rtb-0main"].id
}

