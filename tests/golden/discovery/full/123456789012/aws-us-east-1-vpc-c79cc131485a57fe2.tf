variable "route_tables_vpc-c79cc131485a57fe2" {
  description = "Route tables of vpc-c79cc131485a57fe2 that the migration takes over, by \"org_\" and the id of each"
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

module "vpc-c79cc131485a57fe2" {
  source = "../module_aws_brownfield_spoke_vpc"

  providers = {
    aws = aws.spoke_us_east_1
  }

  cutover = false

  vpc_id       = "vpc-c79cc131485a57fe2"
  vpc_name     = "app-prod"
  region       = "us-east-1"
  account_name = "aws-${var.account_id}"
  gw_name      = "app-prod-spoke"
  gw_size      = "t3.medium"
  gw_zones     = ["us-east-1c", "us-east-1a"]
  hpe          = null

  max_hpe_performance = null

  vpc_cidr            = ["10.20.0.0/16", "10.21.0.0/16"]
  vpc_cidr_for_snat   = ["10.20.0.0/16", "10.21.0.0/16"]
  qvl_cidr            = "100.64.0.64/26"
  add_vpc_cidr        = true
  enable_spoke_egress = false
  transit_gw_name     = null
  domain              = null

  igw_id = null

  route_tables = var.route_tables_vpc-c79cc131485a57fe2
}

resource "aws_subnet" "subnet-a4afc2e51b1b7fc54" {
  vpc_id = "vpc-c79cc131485a57fe2"
  cidr_block = "10.20.0.0/20"
  availability_zone = "us-east-1a"
  tags = {
    "Name" = "app-a"
    "migrated-by" = "kt"
  }
  provider = aws.spoke_us_east_1
}

resource "aws_subnet" "subnet-3cf8508550a07ec63" {
  vpc_id = "vpc-c79cc131485a57fe2"
  cidr_block = "10.21.0.0/24"
  availability_zone = "us-east-1a"
  tags = {
    "Name" = "app-data-a"
    "migrated-by" = "kt"
  }
  provider = aws.spoke_us_east_1
}

resource "aws_subnet" "subnet-032237509ab8cd96e" {
  vpc_id = "vpc-c79cc131485a57fe2"
  cidr_block = "10.20.16.0/20"
  availability_zone = "us-east-1b"
  tags = {
    "Name" = "app-b"
    "migrated-by" = "kt"
  }
  provider = aws.spoke_us_east_1
}

resource "aws_subnet" "subnet-de4d4277248ce34a2" {
  vpc_id = "vpc-c79cc131485a57fe2"
  cidr_block = "10.21.1.0/24"
  availability_zone = "us-east-1b"
  tags = {
    "Name" = "app-data-b"
    "migrated-by" = "kt"
  }
  provider = aws.spoke_us_east_1
}

