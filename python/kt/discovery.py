from kt._discovery import main

main()
