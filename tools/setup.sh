#!/usr/bin/env bash
# Installs, only when missing, every Debian package that the build and the tests need.
# Safe to run again: it does nothing when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev
  libssl-dev libcrypto++-dev zlib1g-dev libbz2-dev libboost-dev libpugixml-dev libpng-dev
  libcurl4-openssl-dev qt6-base-dev qt6-translations-l10n
  proftpd-core proftpd-mod-crypto openssh-server openssh-client openssh-sftp-server
  ccache libxml2-utils openssl python3 python3-cryptography procps iproute2 curl
  xdg-utils desktop-file-utils libglib2.0-bin shared-mime-info
  libxcb1-dev xvfb xauth xdotool
  lftp
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # Service daemons must not start on install; the tests start their own servers.
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# sshd needs its privilege-separation folder to exist before a test can start it.
if [ "$(id -u)" -eq 0 ]; then mkdir -p -m 0755 /run/sshd; fi
exit 0
