# The controller credentials come from the provider's environment, never from
# these files.
provider "quorvel" {
{% if data.tf_controller_access.mode == "SSM" %}
  controller_ip = {{ ("127.0.0.1:" ~ (data.tf_controller_access.local_port or 8443)) | hcl }}
{% else %}
  controller_ip = var.controller_ip
{% endif %}
}

# One provider per region of the account in the input, all in the migrated
# account; a VPC file and its resources name the one of their region,
# "spoke_" and the region's name with "_" for "-".
{% for region in data.regions or [] %}
{% set partition = "aws-cn" if region.startswith("cn-") else ("aws-us-gov" if region.startswith("us-gov-") else "aws") %}
provider "aws" {
  alias  = "spoke_{{ region | replace("-", "_") }}"
  region = {{ region | hcl }}

  assume_role {
    role_arn = "arn:{{ partition }}:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

{% endfor %}
