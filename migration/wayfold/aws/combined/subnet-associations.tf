resource "aws_route_table_association" "{{ data.rname }}" {
  provider       = {{ data.provider }}
{% if data.import_resources %}
  subnet_id      = {{ data.subnet_id_ref }}
{% else %}
  subnet_id      = {{ data.subnet_id | hcl }}
{% endif %}
  route_table_id = {{ data.route_table_id_ref }}
}

