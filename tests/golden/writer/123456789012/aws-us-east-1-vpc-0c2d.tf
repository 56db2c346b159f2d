variable "route_tables_vpc-0c2d" {
  description = "Route tables of vpc-0c2d that the migration takes over, by \"org_\" and the id of each"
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

module "vpc-0c2d" {
  source = "../module_aws_brownfield_spoke_vpc"

  providers = {
    aws = aws.spoke_us_east_1
  }

  cutover = false

  vpc_id       = "vpc-0c2d"
  vpc_name     = "db"
  region       = "us-east-1"
  account_name = "aws-${var.account_id}"
  gw_name      = "db-spoke"
  gw_size      = "t3.small"
  gw_zones     = ["us-east-1a", "us-east-1b"]
  hpe          = null

  vpc_cidr            = ["10.1.0.0/16"]
  vpc_cidr_for_snat   = ["10.1.0.0/16", "100.64.0.0/16"]
  qvl_cidr            = "10.254.0.0/24"
  add_vpc_cidr        = false
  enable_spoke_egress = false
  transit_gw_name     = null
  domain              = null

  igw_id = null

  route_tables = var.route_tables_vpc-0c2d
}

