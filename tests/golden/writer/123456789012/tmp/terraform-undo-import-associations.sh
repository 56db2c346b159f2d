terraform state rm aws_route_table_association.subnet-0a1_rtb-0new
terraform state rm aws_route_table_association.subnet-0b2_rtb-0nmain
terraform state rm "module.vpc-0a1b.quorvel_gateway_snat.internet[0]"
