variable "account_id" {
  description = "The AWS account whose VPCs are migrated"
  type        = string
}

variable "aws_account_role" {
  description = "The role that Terraform assumes in that account"
  type        = string
}

variable "controller_ip" {
  description = "Address of the Quorvel controller"
  type        = string
}

variable "controller_account" {
  description = "The AWS account of the controller"
  type        = string
  default     = null
}

variable "ctrl_role_app" {
  description = "Application role of the controller"
  type        = string
  default     = null
}

variable "ctrl_role_ec2" {
  description = "Instance role of the controller"
  type        = string
  default     = null
}

variable "gateway_role_app" {
  description = "Application role that the controller assumes in this account"
  type        = string
  default     = null
}

variable "gateway_role_ec2" {
  description = "Instance role of the gateways in this account"
  type        = string
  default     = null
}
