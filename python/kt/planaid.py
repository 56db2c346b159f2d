from kt._planaid import main

main()
