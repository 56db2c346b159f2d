variable "{{ data.route_tables }}" {
  description = "Route tables of {{ data.vpc_id }} that the migration takes over, by \"org_\" and the id of each"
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

module "{{ data.vpc_id }}" {
  source = {{ data.module_source | hcl }}

  providers = {
    aws = {{ data.providers }}
  }

  cutover = false

  vpc_id       = {{ data.vpc_id | hcl }}
  vpc_name     = {{ data.vpc_name | hcl }}
  region       = {{ data.region | hcl }}
  account_name = "aws-${var.account_id}"
  gw_name      = {{ (data.spoke_gw_name or ((data.vpc_name or data.vpc_id) ~ "-spoke")) | hcl }}
  gw_size      = {{ data.qvl_gw_size | hcl }}
  gw_zones     = {{ data.gw_zones or "[]" }}
  hpe          = {{ data.hpe | hcl }}
{% if not data.pre_v2_22_3 %}

  max_hpe_performance = {{ data.max_hpe_performance | hcl }}
{% endif %}

  vpc_cidr            = {{ data.vpc_cidr or "[]" }}
  vpc_cidr_for_snat   = {{ data.vpc_cidr_for_snat or "[]" }}
  qvl_cidr            = {{ data.qvl_cidr | hcl }}
  add_vpc_cidr        = {{ data.add_vpc_cidr | hcl }}
  enable_spoke_egress = {{ data.enable_spoke_egress | hcl }}
  transit_gw_name     = {{ data.transit_gw_name | hcl }}
  domain              = {{ data.domain | hcl }}

  igw_id = {{ data.igw_id or "null" }}

  route_tables = var.{{ data.route_tables }}
}

{% if data.igw_id and data.igw_id.startswith("aws_internet_gateway.") %}
# The VPC's internet gateway, imported so that the module can route to it;
# its tags stay as the cloud holds them.
resource "aws_internet_gateway" "igw-{{ data.vpc_id }}" {
  provider = {{ data.providers }}
  vpc_id   = {{ data.vpc_id | hcl }}

  lifecycle {
    ignore_changes = [tags, tags_all]
  }
}

{% endif %}

