controller_ip = "${controller_ip}"
account_name  = "${account_name}"
