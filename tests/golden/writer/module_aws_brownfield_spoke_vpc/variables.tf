variable "cutover" {
  description = "True once the VPC's traffic has been switched to the spoke gateway"
  type        = bool
  default     = false
  nullable    = false
}

variable "vpc_id" {
  type = string
}

variable "vpc_name" {
  type     = string
  default  = ""
  nullable = false
}

variable "region" {
  type = string
}

variable "account_name" {
  description = "The account's name on the controller"
  type        = string
}

variable "gw_name" {
  type = string
}

variable "gw_size" {
  type = string
}

variable "gw_zones" {
  description = "Availability zones of the gateway and its HA peer"
  type        = list(string)

  validation {
    condition     = length(var.gw_zones) > 0
    error_message = "At least one availability zone is needed for the spoke gateway."
  }
}

variable "hpe" {
  type     = bool
  default  = false
  nullable = false
}

variable "vpc_cidr" {
  description = "The VPC's CIDRs that the migration takes over"
  type        = list(string)
  default     = []
  nullable    = false
}

variable "vpc_cidr_for_snat" {
  description = "Every CIDR block of the VPC"
  type        = list(string)
  default     = []
  nullable    = false
}

variable "qvl_cidr" {
  description = "CIDR of the two gateway subnets"
  type        = string
}

variable "add_vpc_cidr" {
  description = "Add qvl_cidr to the VPC's CIDR blocks first"
  type        = bool
  default     = false
  nullable    = false
}

variable "enable_spoke_egress" {
  type     = bool
  default  = false
  nullable = false
}

variable "transit_gw_name" {
  type    = string
  default = null
}

variable "domain" {
  type    = string
  default = null
}

variable "igw_id" {
  description = "The VPC's internet gateway, for the gateway subnets' default route"
  type        = string
  default     = null
}

variable "tags" {
  type     = map(string)
  default  = {}
  nullable = false
}

variable "route_tables" {
  description = "The VPC's route tables taken over, by \"org_\" and the id of each"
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
