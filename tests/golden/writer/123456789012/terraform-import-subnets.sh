terraform import aws_internet_gateway.igw-vpc-0a1b igw-0aaa
terraform import aws_subnet.subnet-0a1 subnet-0a1
terraform import aws_subnet.subnet-0b2 subnet-0b2
