# vpc-e6ec780f3bccdd6db
terraform state rm aws_subnet.subnet-1b497430be473df02
terraform state rm aws_subnet.subnet-589d04cf1dcd26dbb
terraform state rm aws_subnet.subnet-f4220cdb9fd8d5645
terraform state rm aws_subnet.subnet-1e0e1bd1282ef4119
terraform state rm aws_internet_gateway.igw-vpc-e6ec780f3bccdd6db
# vpc-9aae623fc1cd71bb5
terraform state rm aws_subnet.subnet-66009812a15829bd3
terraform state rm aws_subnet.subnet-7f612fb4f59534b94
# vpc-c79cc131485a57fe2
terraform state rm aws_subnet.subnet-a4afc2e51b1b7fc54
terraform state rm aws_subnet.subnet-3cf8508550a07ec63
terraform state rm aws_subnet.subnet-032237509ab8cd96e
terraform state rm aws_subnet.subnet-de4d4277248ce34a2
# vpc-2e605ed792c169d23
terraform state rm aws_subnet.subnet-375895d11e6c510a8
terraform state rm aws_subnet.subnet-ad32cfc2a113ebfae
terraform state rm aws_internet_gateway.igw-vpc-2e605ed792c169d23
# vpc-3213f8d3e809415d1
terraform state rm aws_subnet.subnet-e84e6c547fc113534
terraform state rm aws_subnet.subnet-eb9353214702917ca
terraform state rm aws_subnet.subnet-5ff286176e2700581
terraform state rm aws_subnet.subnet-f5b578c703c4e0757
terraform state rm aws_internet_gateway.igw-vpc-3213f8d3e809415d1
