from kt._portal_hop import main

main()
