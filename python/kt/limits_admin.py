from kt._limits_admin import main

main()
