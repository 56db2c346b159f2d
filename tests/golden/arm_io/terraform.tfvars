controller_ip = "10.255.0.10"
account_name  = "azure-app"
