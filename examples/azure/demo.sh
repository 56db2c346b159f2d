#!/usr/bin/env bash
# The Azure migration window end to end against the loopback fakes:
#   starts the fake Resource Manager and the fake controller of tests/fakes on
#   127.0.0.1 (HTTPS, a certificate authority made for the run), seeds two
#   VNets, and runs pre-stage, stage, switch, revert, switch and clean-up with
#   the samples of this folder (see demo.py).
#
# Run it where `make build` has run (it uses the checkout's .venv, or $PYTHON).
# The work folder is a new temporary folder unless KT_DEMO_DIR names one; it is
# kept. Nothing leaves this machine.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
python="${PYTHON:-$repo/.venv/bin/python}"
if [[ ! -x "$python" ]]; then
  echo "demo: $python not found; run 'make build' first (or set PYTHON)" >&2
  exit 2
fi
if ! "$python" -c 'import kt.arm._cutover, azure.mgmt.network, cryptography, pytest' 2>/dev/null; then
  echo "demo: kt or its test extras are not installed in $python; run 'make build' first" >&2
  exit 2
fi
exec "$python" "$here/demo.py" "$@"
