from kt._launch import run

run("kt._portal_hop")
