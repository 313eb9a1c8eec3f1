#!/usr/bin/env bash
# Builds everything and runs the program. Until the client window exists this is the developer
# probe: `tools/run.sh URL OPERATION [ARGS]`, by default a listing of the local root folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh
if [ $# -eq 0 ]; then set -- file:/// list /; fi
exec build/bin/corvane-probe "$@"
