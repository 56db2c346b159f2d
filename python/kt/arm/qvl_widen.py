from kt.arm._qvl_widen import main

main()
