from kt.arm._span_admin import main

main()
