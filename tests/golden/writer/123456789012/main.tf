# State kept in S3; the bucket, key and region come from -backend-config.
terraform {
  backend "s3" {}
}

# Onboards this AWS account to the controller.
resource "quorvel_account" "this" {
  account_name   = "aws-${var.account_id}"
  account_number = var.account_id
  app_role_arn   = "arn:aws:iam::${var.account_id}:role/${var.gateway_role_app}"
  ec2_role_arn   = "arn:aws:iam::${var.account_id}:role/${var.gateway_role_ec2}"
}

