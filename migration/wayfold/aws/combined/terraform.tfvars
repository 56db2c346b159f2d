account_id         = {{ data.account_id | string | hcl }}
aws_account_role   = {{ data.aws_account_role | hcl }}
controller_ip      = {{ data.controller_ip | hcl }}
controller_account = {{ data.controller_account | hcl }}
ctrl_role_app      = {{ data.ctrl_role_app | hcl }}
ctrl_role_ec2      = {{ data.ctrl_role_ec2 | hcl }}
gateway_role_app   = {{ data.gateway_role_app | hcl }}
gateway_role_ec2   = {{ data.gateway_role_ec2 | hcl }}

