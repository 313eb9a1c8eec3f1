#!/usr/bin/env bash
# Installs what the tests need besides the build (the test servers, kept from starting as services,
# and the test tools: tools/setup.sh --test), builds everything and runs every test: the whole
# suite, then the tests marked for the sanitizer tree (AddressSanitizer and UBSan) in
# build-sanitize/, then those marked for the ThreadSanitizer tree in build-tsan/ (a race found
# fails the test).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh --test
bash tools/build.sh
jobs=$(nproc)
status=0
# Most of the main tree's tests wait (for servers, timers, other processes) rather than compute: two
# per core keep the cores busy. Tests that must run alone are marked so and still do.
ctest --test-dir build --output-on-failure -j "$((2 * jobs))" --timeout 600 || status=1
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON >/dev/null
cmake --build build-sanitize --target sanitize_tests
ctest --test-dir build-sanitize -L sanitize --output-on-failure -j "$jobs" --timeout 600 --no-tests=ignore || status=1
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TSAN=ON >/dev/null
cmake --build build-tsan --target tsan_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan -L tsan --output-on-failure -j "$jobs" --timeout 600 --no-tests=ignore || status=1
exit $status
