#!/usr/bin/env bash
# Installs what the tests need besides the build (the test servers, kept from starting as services,
# and the test tools: tools/setup.sh --test), builds everything and runs every test: the main tree's
# tests that wait for events, while the sanitizer trees (AddressSanitizer and UBSan in build-sanitize/,
# ThreadSanitizer in build-tsan/) build beside them at the lowest priority; then the benchmarks
# (built, never run); then the main tree's tests that run alone, with nothing beside them; then the
# tests marked for each sanitizer tree in that tree (a race found fails the test). A run after which
# a system account of the tests still takes a password fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh --test
bash tools/build.sh
jobs=$(nproc)
status=0
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON >/dev/null
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_TSAN=ON >/dev/null
# The sanitizer trees build at the lowest priority beside the main tree's tests that wait for events:
# those leave most of the processor idle, and the build takes only what they leave. Its output is shown
# once it is done.
sanitizer_log=build/sanitizer-trees.log
setsid nice -n 19 bash -c 'cmake --build build-sanitize --target sanitize_tests && cmake --build build-tsan --target tsan_tests' \
  >"$sanitizer_log" 2>&1 &
builder=$!
trap 'kill -- -"$builder" 2>/dev/null || true' EXIT
# Most of the main tree's tests wait (for servers, timers, other processes) rather than compute: two
# per core keep the cores busy.
ctest --test-dir build -LE serial --output-on-failure -j "$((2 * jobs))" --timeout 600 || status=1
# The benchmarks run only on demand, but they are built here, so that a change that breaks one fails
# the test run. Not beside the tests: a test that reads every program in build/bin would find one
# half written.
cmake --build build --target benches || {
  echo "test.sh: the benchmarks did not build (see above)" >&2
  status=1
}
built=0
wait "$builder" && built=1
trap - EXIT
cat "$sanitizer_log"
# The tests whose verdict rests on time or load run alone, with nothing else on the machine.
ctest --test-dir build -L serial --output-on-failure -j "$((2 * jobs))" --timeout 600 || status=1
if [ "$built" -ne 1 ]; then
  echo "test.sh: the sanitizer trees did not build (see above)" >&2
  exit 1
fi
ctest --test-dir build-sanitize -L sanitize --output-on-failure -j "$jobs" --timeout 600 --no-tests=ignore || status=1
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan -L tsan --output-on-failure -j "$jobs" --timeout 600 --no-tests=ignore || status=1
# Nothing the tests made may let anyone in after them: the system accounts of the tests (corvane-test
# of the servers, corvane-row-* of the tests of that account, corvtest of earlier versions) are gone,
# or at least take no password.
if [ "$(id -u)" -eq 0 ]; then
  while IFS=: read -r account _; do
    case "$account" in
      corvtest | corvane-test | corvane-row-*)
        if [ "$(passwd -S "$account" | awk '{print $2}')" = P ]; then
          echo "test.sh: the tests left the account $account, which takes a password" >&2
          status=1
        fi
        ;;
    esac
  done < <(getent passwd)
fi
exit $status
