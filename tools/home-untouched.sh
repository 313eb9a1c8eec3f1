#!/usr/bin/env bash
# Runs a command (by default the whole test run, tools/test.sh) and checks that it left the invoking
# user's own Corvane settings and data as they were: ~/.config/Corvane and ~/.local/share (or
# $XDG_CONFIG_HOME/Corvane and $XDG_DATA_HOME) hold the same files, links and folders with the same
# contents, sizes, modes and times before and after. Prints what differs and fails when anything does.
#   tools/home-untouched.sh                 around tools/test.sh
#   tools/home-untouched.sh COMMAND [ARGS]  around another command (its status is kept when it fails)
# Anything else that writes there meanwhile (a client the user runs) counts as a difference too.
set -uo pipefail
cd "$(dirname "$0")/.."
home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
config=${XDG_CONFIG_HOME:-$home/.config}/Corvane
data=${XDG_DATA_HOME:-$home/.local/share}

snapshot() {
  local folder
  for folder in "$config" "$data"; do
    if [ -e "$folder" ]; then
      find "$folder" -printf '%p %y %m %s %T@ %l\n' 2>/dev/null | LC_ALL=C sort
      find "$folder" -type f -print0 2>/dev/null | LC_ALL=C sort -z | xargs -0r sha256sum
    else
      echo "$folder absent"
    fi
  done
}

before=$(mktemp) && after=$(mktemp) || exit 1
trap 'rm -f "$before" "$after"' EXIT
snapshot >"$before"
if [ $# -eq 0 ]; then
  set -- bash tools/test.sh
fi
"$@"
status=$?
snapshot >"$after"
if ! diff -u "$before" "$after"; then
  echo "home-untouched: the run changed $config or $data (see above)" >&2
  exit 1
fi
echo "home-untouched: $config and $data are as they were"
exit $status
