variable "route_tables_vpc-accf66aef0baa1f53" {
  description = "Route tables of vpc-accf66aef0baa1f53 that the migration takes over, by \"org_\" and the id of each"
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

module "vpc-accf66aef0baa1f53" {
  source = "../module_aws_brownfield_spoke_vpc"

  providers = {
    aws = aws.spoke_us_west_2
  }

  cutover = false

  vpc_id       = "vpc-accf66aef0baa1f53"
  vpc_name     = "data-dr"
  region       = "us-west-2"
  account_name = "aws-${var.account_id}"
  gw_name      = "data-dr-spoke"
  gw_size      = "t3.medium"
  gw_zones     = ["us-west-2a", "us-west-2b"]
  hpe          = null

  max_hpe_performance = null

  vpc_cidr            = ["10.120.0.0/16"]
  vpc_cidr_for_snat   = ["10.120.0.0/16"]
  qvl_cidr            = "100.64.1.64/26"
  add_vpc_cidr        = true
  enable_spoke_egress = false
  transit_gw_name     = null
  domain              = null

  igw_id = null

  route_tables = var.route_tables_vpc-accf66aef0baa1f53
}

