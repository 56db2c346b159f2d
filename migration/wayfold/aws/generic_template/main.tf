# Onboards this AWS account to the controller when count is 1.
resource "quorvel_account" "this" {
  count = ${count}

  account_name   = "aws-$${var.account_id}"
  account_number = var.account_id
  app_role_arn   = "arn:aws:iam::$${var.account_id}:role/$${var.gateway_role_app}"
  ec2_role_arn   = "arn:aws:iam::$${var.account_id}:role/$${var.gateway_role_ec2}"
}
