#!/usr/bin/env bash
# The AWS discovery end to end, against a local moto server:
#   starts moto on 127.0.0.1, seeds the sample landscape, runs
#   `kt.discovery discovery.yaml --s3backup` against it, shows the generated
#   tree and the alert log, and stops the server.
#
# Run it where `make build` has run (it uses the checkout's .venv, or $PYTHON).
# The work folder is a new temporary folder unless KT_DEMO_DIR names one; it is
# kept, so the generated files can be read afterwards. Nothing leaves this
# machine: every AWS call goes to the moto server, with test credentials.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
python="${PYTHON:-$repo/.venv/bin/python}"
if [[ ! -x "$python" ]]; then
  echo "demo: $python not found; run 'make build' first (or set PYTHON)" >&2
  exit 2
fi
if ! "$python" -c 'import kt._discovery, moto.server' 2>/dev/null; then
  echo "demo: kt or moto[server] is not installed in $python; run 'make build' first" >&2
  exit 2
fi

work="${KT_DEMO_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/kt-demo.XXXXXX")}"
mkdir -p "$work"
cp "$here/discovery.yaml" "$work/discovery.yaml"

# A free port on the loopback address for the server.
port="$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
url="http://127.0.0.1:$port"

server_pid=""
stop_server() {
  if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap stop_server EXIT

echo "== Starting moto on $url"
"$python" -m moto.server -H 127.0.0.1 -p "$port" >"$work/moto.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do
  if "$python" -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1] + "/moto-api/", timeout=1)' \
    "$url" 2>/dev/null; then
    break
  fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "demo: the moto server did not start; see $work/moto.log" >&2
    exit 2
  fi
  sleep 0.1
done

# Only the moto server, with its test account: no profile, config file or
# instance metadata of this machine is consulted.
export AWS_ENDPOINT_URL="$url"
export AWS_ACCESS_KEY_ID=testing AWS_SECRET_ACCESS_KEY=testing
export AWS_DEFAULT_REGION=us-east-1
export AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null AWS_EC2_METADATA_DISABLED=true
unset AWS_PROFILE AWS_SESSION_TOKEN

echo "== Seeding the sample landscape (one account, two regions, eight VPCs)"
"$python" "$here/seed_landscape.py" "$url" >"$work/landscape.txt"
sed -n '1,200p' "$work/landscape.txt"

echo
echo "== kt.discovery discovery.yaml --s3backup   (in $work)"
status=0
(cd "$work" && "$python" -m kt.discovery discovery.yaml --s3backup) || status=$?

echo
echo "== Generated tree ($work/output)"
(cd "$work" && find output -type f | sort)

echo
echo "== Alert log (output/log/kt.alert.log)"
cat "$work/output/log/kt.alert.log" 2>/dev/null || echo "(none)"

echo
echo "== S3 backup (bucket kt-discovery-123456789012)"
"$python" - "$url" <<'EOF'
import sys
import boto3

s3 = boto3.client("s3", endpoint_url=sys.argv[1], region_name="us-east-1")
for page in s3.get_paginator("list_objects_v2").paginate(Bucket="kt-discovery-123456789012"):
    for item in page.get("Contents", []):
        print("  " + item["Key"])
EOF

echo
case "$status" in
  0) echo "== Discovery finished: exit status 0 (no error logged)" ;;
  40) echo "== Discovery finished: exit status 40 (errors were logged: see the alert log above)" ;;
  *) echo "== Discovery stopped: exit status $status" ;;
esac
echo "   The run log is $work/output/log/kt.log; the generated files are in $work/output."
[[ "$status" == 0 || "$status" == 40 ]] || exit "$status"
