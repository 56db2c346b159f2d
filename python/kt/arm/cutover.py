from kt.arm._cutover import main

main()
