#!/usr/bin/env bash
# Installs what building and running the client needs when it is missing (tools/setup.sh; the test
# command installs the test side before it calls this), configures and builds everything into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
