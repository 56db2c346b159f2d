{% if data.enable_s3_backend %}
# State kept in S3; the bucket, key and region come from -backend-config.
terraform {
  backend "s3" {}
}

{% endif %}
{% if data.tf_controller_access.mode == "SSM" %}
# The controller is reached through an SSM port-forwarding session to its
# instance, which must be open while Terraform runs; the provider in
# providers.tf talks to the local end of that session.

{% endif %}
{% if data.onboard_account %}
# Onboards this AWS account to the controller.
resource "quorvel_account" "this" {
  account_name   = "aws-${var.account_id}"
  account_number = var.account_id
  app_role_arn   = "arn:aws:iam::${var.account_id}:role/${var.gateway_role_app}"
  ec2_role_arn   = "arn:aws:iam::${var.account_id}:role/${var.gateway_role_ec2}"
}

{% endif %}
