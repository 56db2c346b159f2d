from kt.arm._stage import main

main()
