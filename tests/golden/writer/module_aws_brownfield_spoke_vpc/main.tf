# A Quorvel spoke gateway in an existing VPC, and the route tables that take
# over from the VPC's own: one per table in var.route_tables, holding the
# routes to keep. The subnets move to them at the traffic switch; from then on
# (var.cutover) the controller programs the tables it manages.

locals {
  # Tags that the input adds to every route table the migration makes.
  route_table_tags = {
    "migrated-by" = "kt"
  }

  # One entry per route to copy: "<table key>/<destination>".
  routes = merge([
    for table_key, table in var.route_tables : {
      for dest_key, route in table.routes : "${table_key}/${dest_key}" => merge(route, { table = table_key })
    }
  ]...)

  ctrl_managed_route_tables = [
    for key, table in var.route_tables : aws_route_table.quorvel_managed[key].id if table.ctrl_managed
  ]

  # The two gateway subnets share the Quorvel CIDR; with one zone both lie in it.
  gw_subnets = cidrsubnets(var.qvl_cidr, 1, 1)
}

resource "aws_vpc_ipv4_cidr_block_association" "qvl" {
  count = var.add_vpc_cidr ? 1 : 0

  vpc_id     = var.vpc_id
  cidr_block = var.qvl_cidr
}

resource "aws_subnet" "qvl_gw" {
  count = 2

  vpc_id            = var.vpc_id
  cidr_block        = local.gw_subnets[count.index]
  availability_zone = var.gw_zones[min(count.index, length(var.gw_zones) - 1)]
  tags              = merge(var.tags, { Name = "${var.gw_name}-${count.index == 0 ? "gw" : "hagw"}" })

  depends_on = [aws_vpc_ipv4_cidr_block_association.qvl]
}

resource "aws_route_table" "qvl_gw" {
  vpc_id = var.vpc_id
  tags   = merge(var.tags, { Name = "${var.gw_name}-rtb" })
}

resource "aws_route" "qvl_gw_default" {
  count = var.igw_id == null ? 0 : 1

  route_table_id         = aws_route_table.qvl_gw.id
  destination_cidr_block = "0.0.0.0/0"
  gateway_id             = var.igw_id
}

resource "aws_route_table_association" "qvl_gw" {
  count = 2

  subnet_id      = aws_subnet.qvl_gw[count.index].id
  route_table_id = aws_route_table.qvl_gw.id
}

resource "quorvel_spoke_gateway" "this" {
  account_name = var.account_name
  gw_name      = var.gw_name
  vpc_id       = var.vpc_id
  region       = var.region
  gw_size      = var.gw_size
  subnet       = aws_subnet.qvl_gw[0].cidr_block
  zone         = aws_subnet.qvl_gw[0].availability_zone
  ha_subnet    = aws_subnet.qvl_gw[1].cidr_block
  ha_zone      = aws_subnet.qvl_gw[1].availability_zone
  hpe          = var.hpe
  tags         = var.tags

  depends_on = [aws_route_table_association.qvl_gw, aws_route.qvl_gw_default]
}

resource "quorvel_transit_attachment" "this" {
  count = var.transit_gw_name == null ? 0 : 1

  spoke_gw_name   = quorvel_spoke_gateway.this.gw_name
  transit_gw_name = var.transit_gw_name
  route_tables    = var.cutover ? local.ctrl_managed_route_tables : []
}

resource "quorvel_segmentation_security_domain_association" "this" {
  count = var.domain == null || var.transit_gw_name == null ? 0 : 1

  transit_gw_name = var.transit_gw_name
  attachment_name = quorvel_spoke_gateway.this.gw_name
  domain_name     = var.domain

  depends_on = [quorvel_transit_attachment.this]
}

# Internet egress of the VPC through the spoke gateway: every VPC CIDR leaves
# with the gateway's private address.
resource "quorvel_gateway_snat" "internet" {
  count = var.enable_spoke_egress ? 1 : 0

  gw_name = quorvel_spoke_gateway.this.gw_name

  dynamic "snat_policy" {
    for_each = var.vpc_cidr_for_snat
    content {
      src_ip            = snat_policy.value
      connection        = "None"
      interface         = "eth0"
      protocol          = "all"
      new_src_ip        = quorvel_spoke_gateway.this.private_ip
      apply_route_entry = true
    }
  }
}

resource "aws_route_table" "quorvel_managed" {
  for_each = var.route_tables

  vpc_id = var.vpc_id
  tags   = merge(each.value.tags, local.route_table_tags)
}

resource "aws_route" "quorvel_managed" {
  for_each = local.routes

  route_table_id              = aws_route_table.quorvel_managed[each.value.table].id
  destination_cidr_block      = each.value.destination_type == "destination_cidr_block" ? each.value.destination : null
  destination_ipv6_cidr_block = each.value.destination_type == "destination_ipv6_cidr_block" ? each.value.destination : null
  destination_prefix_list_id  = each.value.destination_type == "destination_prefix_list_id" ? each.value.destination : null
  gateway_id                  = each.value.target_type == "gateway_id" ? each.value.target : null
  nat_gateway_id              = each.value.target_type == "nat_gateway_id" ? each.value.target : null
  transit_gateway_id          = each.value.target_type == "transit_gateway_id" ? each.value.target : null
  vpc_peering_connection_id   = each.value.target_type == "vpc_peering_connection_id" ? each.value.target : null
  network_interface_id        = each.value.target_type == "network_interface_id" ? each.value.target : null
  vpc_endpoint_id             = each.value.target_type == "vpc_endpoint_id" ? each.value.target : null
}

output "aws_route_table_quorvel_managed" {
  description = "The route tables made for the VPC, by \"org_\" and the id of the table each takes over from"
  value       = aws_route_table.quorvel_managed
}

output "spoke_gateway" {
  description = "Name and private address of the spoke gateway"
  value = {
    gw_name    = quorvel_spoke_gateway.this.gw_name
    private_ip = quorvel_spoke_gateway.this.private_ip
  }
}
