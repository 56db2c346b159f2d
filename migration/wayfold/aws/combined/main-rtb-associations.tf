resource "aws_main_route_table_association" "{{ data.rname }}" {
  provider       = {{ data.provider }}
  vpc_id         = {{ data.vpc_id | hcl }}
  route_table_id = {{ data.route_table_id_ref }}
}

