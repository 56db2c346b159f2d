from kt.arm._cleanup import main

main()
