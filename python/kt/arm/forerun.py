from kt._launch import run

run("kt.arm._forerun")
