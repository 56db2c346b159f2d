#!/usr/bin/env python3
"""Benchmark of the start-up of the AWS discovery command.

    .venv/bin/python bench/startup/run.py [--runs 15]

Times, each in a fresh interpreter and alternating so that the machine's load
falls on all alike:

- `python -m kt.discovery --help`: the command loads all its modules and
  prints its help;
- `python -c "import <deps>"`: the third-party packages that loading the
  command brings in (found by loading it once: boto3, botocore, PyYAML,
  Jinja2, requests, retry and what they pull in), without kt;
- `python -c "import boto3, yaml, jinja2"`: the three packages the command
  cannot do without;
- `python -c "pass"`: the interpreter alone.

Prints the median wall time of each and the ratio of the command's start-up
to each import, so that what kt adds on top of its dependencies shows.

Measured on a shared 8-core machine, 15 runs: kt-discovery --help 0.47 s,
its dependencies 0.41 s, boto3, yaml and jinja2 0.36 s: ratios 1.14 and 1.30.
While kt.arm.lib.arm_utils imported the Azure SDK as it loaded, the command
took about 1.5 s, three times the import of boto3, yaml and jinja2.

Run by hand; nothing here is part of the test suite.
"""
import argparse
import statistics
import subprocess
import sys
import time

FIND_DEPS = """
import sys
before = set(sys.modules)
import kt._discovery
tops = sorted({name.split(".")[0] for name in set(sys.modules) - before})
print(" ".join(t for t in tops if t != "kt" and "site-packages" in (getattr(sys.modules.get(t), "__file__", "") or "")))
"""


def wall(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description="Start-up of kt-discovery against importing its dependencies")
    parser.add_argument("--runs", type=int, default=15, help="runs of each (default 15)")
    args = parser.parse_args()

    py = sys.executable
    deps = subprocess.run([py, "-c", FIND_DEPS], check=True, capture_output=True, text=True).stdout.split()
    cases = {
        "kt-discovery --help": [py, "-m", "kt.discovery", "--help"],
        "import its dependencies": [py, "-c", "import " + ", ".join(deps)],
        "import boto3, yaml, jinja2": [py, "-c", "import boto3, yaml, jinja2"],
        "python alone": [py, "-c", "pass"],
    }
    for argv in cases.values():  # warm the file cache
        wall(argv)
    times = {name: [] for name in cases}
    for _ in range(args.runs):
        for name, argv in cases.items():
            times[name].append(wall(argv))
    median = {name: statistics.median(values) for name, values in times.items()}

    print("dependencies: " + ", ".join(deps))
    print("median wall time of %d runs:" % args.runs)
    for name, value in median.items():
        print("  %-28s %6.3f s" % (name, value))
    command = median["kt-discovery --help"]
    print("ratio of kt-discovery --help to")
    for name in ("import its dependencies", "import boto3, yaml, jinja2"):
        print("  %-28s %6.2f" % (name, command / median[name]))


if __name__ == "__main__":
    main()
