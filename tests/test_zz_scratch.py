import time
from test_arm_cutover import land, main_run  # noqa
from fakes.controller import controller  # noqa

def test_time(land, main_run):
    path = land.input()
    t = time.time()
    for i in range(3):
        status, printed = main_run(land, "--yaml_file", str(path), "--dry_run")
        assert status == 0, printed
    print("per run", (time.time() - t) / 3)
    print(printed[-3000:])
