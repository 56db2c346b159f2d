variable "route_tables_vpc-9aae623fc1cd71bb5" {
  description = "Route tables of vpc-9aae623fc1cd71bb5 that the migration takes over, by \"org_\" and the id of each"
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

module "vpc-9aae623fc1cd71bb5" {
  source = "../module_aws_brownfield_spoke_vpc"

  providers = {
    aws = aws.spoke_us_east_1
  }

  cutover = false

  vpc_id       = "vpc-9aae623fc1cd71bb5"
  vpc_name     = "shared-services"
  region       = "us-east-1"
  account_name = "aws-${var.account_id}"
  gw_name      = "shared-services-spoke"
  gw_size      = "t3.medium"
  gw_zones     = ["us-east-1a", "us-east-1b"]
  hpe          = null

  max_hpe_performance = null

  vpc_cidr            = ["10.30.0.0/16"]
  vpc_cidr_for_snat   = ["10.30.0.0/16"]
  qvl_cidr            = "10.30.255.0/26"
  add_vpc_cidr        = false
  enable_spoke_egress = false
  transit_gw_name     = null
  domain              = null

  igw_id = null

  route_tables = var.route_tables_vpc-9aae623fc1cd71bb5
}

resource "aws_subnet" "subnet-66009812a15829bd3" {
  vpc_id = "vpc-9aae623fc1cd71bb5"
  cidr_block = "10.30.0.0/24"
  availability_zone = "us-east-1a"
  tags = {
    "Name" = "svc-a"
    "migrated-by" = "kt"
  }
  provider = aws.spoke_us_east_1
}

resource "aws_subnet" "subnet-7f612fb4f59534b94" {
  vpc_id = "vpc-9aae623fc1cd71bb5"
  cidr_block = "10.30.1.0/24"
  availability_zone = "us-east-1b"
  tags = {
    "Name" = "svc-b"
    "migrated-by" = "kt"
  }
  provider = aws.spoke_us_east_1
}

