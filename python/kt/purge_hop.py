from kt._purge_hop import main

main()
