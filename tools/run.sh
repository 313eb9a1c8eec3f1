#!/usr/bin/env bash
# Installs what building and running the client needs (no server: tools/setup.sh), builds everything
# and runs the program.
#   tools/run.sh                          the client, CorvaneClient
#   tools/run.sh URL                      the client, handed a URL to open (or to a running client)
#   tools/run.sh URL OPERATION [ARGS]     the developer probe, build/bin/corvane-probe
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh
if [ $# -ge 2 ]; then
  exec build/bin/corvane-probe "$@"
fi
exec build/bin/CorvaneClient "$@"
