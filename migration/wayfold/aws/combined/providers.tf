# The controller credentials come from the provider's environment, never from
# these files.
provider "quorvel" {
{% if data.tf_controller_access.mode == "SSM" %}
  controller_ip = {{ ("127.0.0.1:" ~ (data.tf_controller_access.local_port or 8443)) | hcl }}
{% else %}
  controller_ip = var.controller_ip
{% endif %}
}

# One provider per AWS region, all in the migrated account; a VPC file and
# its resources name the one of their region, "spoke_" and the region's name
# with "_" for "-".
{% for region in [
    "af-south-1", "ap-east-1", "ap-east-2", "ap-northeast-1", "ap-northeast-2", "ap-northeast-3",
    "ap-south-1", "ap-south-2", "ap-southeast-1", "ap-southeast-2", "ap-southeast-3", "ap-southeast-4",
    "ap-southeast-5", "ap-southeast-7", "ca-central-1", "ca-west-1", "cn-north-1", "cn-northwest-1",
    "eu-central-1", "eu-central-2", "eu-north-1", "eu-south-1", "eu-south-2", "eu-west-1", "eu-west-2",
    "eu-west-3", "il-central-1", "me-central-1", "me-south-1", "mx-central-1", "sa-east-1", "us-east-1",
    "us-east-2", "us-gov-east-1", "us-gov-west-1", "us-west-1", "us-west-2"] %}
{% set partition = "aws-cn" if region.startswith("cn-") else ("aws-us-gov" if region.startswith("us-gov-") else "aws") %}
provider "aws" {
  alias  = "spoke_{{ region | replace("-", "_") }}"
  region = "{{ region }}"

  assume_role {
    role_arn = "arn:{{ partition }}:iam::${var.account_id}:role/${var.aws_account_role}"
  }
}

{% endfor %}
