terraform import aws_route_table_association.subnet-0a1_rtb-0new subnet-0a1/rtb-0new
terraform import aws_route_table_association.subnet-0b2_rtb-0nmain subnet-0b2/rtb-0nmain
