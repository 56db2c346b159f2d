# The Terraform folder of one Azure account.
#
# Each migrated VNet has its file aws-<region>-<VNet>.tf, which calls the
# spoke module for the VNet, and its route tables in the variable
# route_tables_<VNet> of aws-<region>-<VNet>.auto.tfvars (or of the
# .auto.tfvars.json file of the same name). subnet-associations.tf and
# main-rtb-associations.tf associate the subnets with their new route tables;
# terraform_import.sh imports the associations that the traffic switch made.
