#!/usr/bin/env bash
# Makes a release key pair for signing updates: an Ed25519 private key and its public key (PEM).
#
#   tools/release-keygen.sh [--no-passphrase] PRIVATE_KEY PUBLIC_KEY
#
# The private key is written with mode 0600 and, unless --no-passphrase is given, encrypted with a
# passphrase that openssl asks for; its folder is made (0700) when it does not exist yet. It must
# never be kept in the repository: the script refuses a private key whose path, symbolic links in
# its folders resolved, lies inside a git checkout (a folder with a ".git" in it or in any folder
# above it; git itself is not needed for the check).
# The public key is what the updater checks releases with; the project's own lies in
# updater/release-key.pem, which the build places beside Skylift as update-key.pem. Neither file
# may exist yet, and neither path may be a symbolic link (not even one to nothing: openssl would
# write through it).
set -euo pipefail

usage() { echo "usage: $0 [--no-passphrase] PRIVATE_KEY PUBLIC_KEY" >&2; exit 2; }

encrypt=(-aes-256-cbc)
if [ "${1:-}" = "--no-passphrase" ]; then
  encrypt=()
  shift
fi
[ $# -eq 2 ] || usage
private=$1
public=$2

for file in "$private" "$public"; do
  if [ -L "$file" ]; then
    echo "release-keygen: $file is a symbolic link; nothing was written" >&2
    exit 1
  fi
  if [ -e "$file" ]; then
    echo "release-keygen: $file exists already; nothing was written" >&2
    exit 1
  fi
done
# The private key's own path as an absolute path, symbolic links resolved, whether or not its
# folders exist; the checkout check walks up from its folder.
private_path=$(realpath -m -- "$private")
private_dir=$(dirname -- "$private_path")
dir=$private_dir
while :; do
  # A checkout has a .git folder at its top; a linked worktree or a submodule a .git file.
  if [ -e "$dir/.git" ]; then
    echo "release-keygen: $private lies inside a git checkout ($dir); keep the private key outside any repository" >&2
    exit 1
  fi
  [ "$dir" = / ] && break
  dir=$(dirname -- "$dir")
done
if [ ! -d "$private_dir" ]; then
  mkdir -p -m 700 -- "$private_dir" || { echo "release-keygen: could not make the folder $private_dir" >&2; exit 1; }
fi

umask 077
# Written at the path that was checked.
openssl genpkey -algorithm ed25519 ${encrypt[@]+"${encrypt[@]}"} -out "$private_path"
chmod 600 "$private_path"
if ! openssl pkey -in "$private_path" -pubout -out "$public"; then
  rm -f "$private_path" "$public"
  echo "release-keygen: could not write the public key; nothing was kept" >&2
  exit 1
fi
chmod 644 "$public"
echo "release-keygen: private key $private (keep it offline), public key $public"
