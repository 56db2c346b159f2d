from kt.arm._forerun import main

main()
