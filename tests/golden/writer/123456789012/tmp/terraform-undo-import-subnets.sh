# vpc-0a1b
terraform state rm aws_subnet.subnet-0a1
terraform state rm aws_subnet.subnet-0b2
terraform state rm aws_internet_gateway.igw-vpc-0a1b
