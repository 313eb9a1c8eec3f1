#!/usr/bin/env bash
# Installs, only when missing, the Debian packages the project needs. Safe to run again: it does
# nothing when everything is present.
#   tools/setup.sh               what building and running the client needs (tools/run.sh, tools/build.sh)
#   tools/setup.sh --test        that, and the test servers and test tools (tools/test.sh)
#   tools/setup.sh --list SIDE   prints the packages of SIDE (run, test, servers), one a line
#
# Nothing on the run side listens on the network. The test servers (ProFTPD, OpenSSH's sshd) are
# only ever started by the tests themselves, on 127.0.0.1 with throw-away configurations: while
# this script installs them a policy-rc.d refuses every service start (it answers 101, and the one
# the machine had before, if any, is put back afterwards), and where systemd runs, the units of the
# servers this run installed are left disabled. A server the machine already had stays as it was.
# A run stopped by INT, TERM or HUP does that for the servers already installed before it ends; a
# run that could not (killed, or the machine went down) is finished by the next run, which first
# puts back what its record under /var/lib/corvane-setup lists.
set -euo pipefail

# What building and running the client needs. The build tree builds the tests beside the client,
# so GoogleTest is here too; none of these packages starts a service.
run_packages=(
  build-essential cmake ninja-build pkg-config git ccache
  googletest libgtest-dev libgmock-dev
  libssl-dev libcrypto++-dev zlib1g-dev libbz2-dev libboost-dev libpugixml-dev libpng-dev
  libcurl4-openssl-dev libicu-dev qt6-base-dev qt6-translations-l10n libxcb1-dev
  xdg-utils shared-mime-info
)

# The servers the tests start on 127.0.0.1. Their packages would start and enable daemons on
# every interface; see refuse_service_starts and disable_units below.
server_packages=(
  proftpd-core proftpd-mod-crypto openssh-server openssh-sftp-server
)

# The tools the tests and benchmarks run (add a test-only package here).
test_tool_packages=(
  openssh-client openssl python3 python3-cryptography procps iproute2 curl lftp libxml2-utils
  desktop-file-utils libglib2.0-bin
  xvfb xauth xdotool openbox
  thunar pcmanfm pcmanfm-qt dbus-daemon adwaita-icon-theme
)

# Tests point this at a throw-away tree; on a real machine it is empty.
root=${CORVANE_SETUP_ROOT:-}
policy=$root/usr/sbin/policy-rc.d
saved_policy=$root/usr/sbin/policy-rc.d.corvane-saved
policy_marker='# corvane-setup: refuses service starts while the test servers are installed'
# What a run changes on the machine until it has put it back, a line each, written before the change:
# "saved-policy" (the machine's own policy-rc.d is moved aside), "policy" (ours is in place) and
# "server PACKAGE" (a server this run installs). A run stopped before its clean-up (killed, or the
# machine went down) leaves it, and the next run finishes that clean-up before anything else.
record_folder=$root/var/lib/corvane-setup
record=$record_folder/unfinished-run

side=run
case "${1:-}" in
  "") ;;
  --test) side=test ;;
  --list)
    case "${2:-}" in
      run) printf '%s\n' "${run_packages[@]}" ;;
      test) printf '%s\n' "${run_packages[@]}" "${server_packages[@]}" "${test_tool_packages[@]}" ;;
      servers) printf '%s\n' "${server_packages[@]}" ;;
      *) echo "usage: $0 --list run|test|servers" >&2; exit 2 ;;
    esac
    exit 0 ;;
  *) echo "usage: $0 [--test | --list run|test|servers]" >&2; exit 2 ;;
esac

packages=("${run_packages[@]}")
if [ "$side" = test ]; then
  packages+=("${server_packages[@]}" "${test_tool_packages[@]}")
fi

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi

# Ours is recognised by its marker line: a policy-rc.d without it is never ours to remove.
policy_is_ours() {
  [ -f "$policy" ] && [ ! -L "$policy" ] && grep -qxF "$policy_marker" "$policy"
}

recorded() {
  [ -f "$record" ] && grep -qxF "$1" "$record"
}

record_change() {
  $SUDO mkdir -p "$record_folder"
  printf '%s\n' "$1" | $SUDO tee -a "$record" >/dev/null
}

restore_policy() {
  if policy_is_ours; then
    if [ -e "$saved_policy" ] || [ -L "$saved_policy" ]; then
      $SUDO mv -f "$saved_policy" "$policy"
    else
      $SUDO rm -f "$policy"
    fi
  elif recorded saved-policy && ! { [ -e "$policy" ] || [ -L "$policy" ]; } &&
       { [ -e "$saved_policy" ] || [ -L "$saved_policy" ]; }; then
    # Stopped after it moved the machine's policy aside and before ours was in place.
    $SUDO mv "$saved_policy" "$policy"
  fi
}

refuse_service_starts() {
  if [ -e "$saved_policy" ] || [ -L "$saved_policy" ]; then
    echo "setup: $saved_policy is left from an earlier run; put it back as $policy or remove it" >&2
    exit 1
  fi
  if [ -e "$policy" ] || [ -L "$policy" ]; then
    record_change saved-policy
    $SUDO mv "$policy" "$saved_policy"
  fi
  record_change policy
  printf '#!/bin/sh\n%s\nexit 101\n' "$policy_marker" | $SUDO tee "$policy" >/dev/null
  $SUDO chmod 755 "$policy"
}

# The system units (services and sockets, not templates) that a package on the machine ships; none
# for a package that is not there.
package_units() {
  dpkg -L "$1" 2>/dev/null | sed -n -E 's#^(/usr)?/lib/systemd/system/([^/@]+\.(service|socket))$#\2#p' | sort -u
}

# Where systemd runs, leaves the units of these server packages disabled, as far as they are on the
# machine (a stopped install may have put only some of them there).
disable_server_units() {
  [ -d "$root/run/systemd/system" ] || return 0
  local units=() unit package
  for package in "$@"; do
    while IFS= read -r unit; do units+=("$unit"); done < <(package_units "$package")
  done
  [ ${#units[@]} -gt 0 ] || return 0
  echo "setup: leaving ${units[*]} disabled (the tests start their own servers)"
  $SUDO systemctl disable --quiet "${units[@]}"
}

# Puts back what the record says this run (or a stopped earlier one) changed: the units of the servers
# it installed are disabled, the machine's own policy-rc.d is back in place; then the record goes. A
# failed disable keeps the server lines, so that the next run tries again.
finish_clean_up() {
  local servers=() status=0
  if [ -f "$record" ]; then
    mapfile -t servers < <(sed -n 's/^server //p' "$record")
  fi
  if [ ${#servers[@]} -gt 0 ]; then
    disable_server_units "${servers[@]}" || status=$?
  fi
  restore_policy
  if [ "$status" -ne 0 ]; then
    printf 'server %s\n' "${servers[@]}" | $SUDO tee "$record" >/dev/null
    echo "setup: the units of ${servers[*]} could not be disabled; run this again, or disable them by hand" >&2
    return "$status"
  fi
  $SUDO rm -f "$record"
  $SUDO rmdir "$record_folder" 2>/dev/null || true
}

# On INT, TERM or HUP the shell first waits for the apt-get it runs (which, stopped or not, ends under
# our policy), then disables the units of the servers that are already on the machine and puts the
# policy back before it ends. A second signal does not cut that short.
# shellcheck disable=SC2317  # run by the traps below
stop_on_signal() {
  trap '' INT TERM HUP
  trap - EXIT
  finish_clean_up || true
  exit "$1"
}

if [ -f "$record" ] || policy_is_ours; then
  echo "setup: finishing the clean-up of an earlier run that was stopped"
  finish_clean_up
fi

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  new_servers=()
  for p in "${server_packages[@]}"; do
    [[ " ${missing[*]} " == *" $p "* ]] && new_servers+=("$p")
  done
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  if [ ${#new_servers[@]} -gt 0 ]; then
    trap finish_clean_up EXIT
    trap 'stop_on_signal 130' INT
    trap 'stop_on_signal 143' TERM
    trap 'stop_on_signal 129' HUP
    for p in "${new_servers[@]}"; do record_change "server $p"; done
    refuse_service_starts
  fi
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  if [ ${#new_servers[@]} -gt 0 ]; then
    trap - EXIT
    finish_clean_up
    trap - INT TERM HUP
  fi
fi

# sshd needs its privilege-separation folder to exist before a test can start it.
if [ "$side" = test ] && [ "$(id -u)" -eq 0 ]; then mkdir -p -m 0755 "$root/run/sshd"; fi
exit 0
