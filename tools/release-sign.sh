#!/usr/bin/env bash
# Signs a release for the updater: writes the signature file that the updater fetches beside the
# installer (the installer's address with ".sig" appended).
#
#   tools/release-sign.sh PRIVATE_KEY INSTALLER "PROGRAM NAME" VERSION [OUTPUT]
#
# PROGRAM NAME is the name the program registers with the updater ("Corvane Client" for the
# client); VERSION is major.minor.build.revision, exactly the version the feed item offers.
# OUTPUT defaults to INSTALLER.sig. The file holds five lines: the name, the version, the
# installer's size in bytes, its SHA-256 in hexadecimal, and the base64 Ed25519 signature of the
# first four lines (their line ends included). The updater downloads no more than the signed size.
# The signature is checked with the key's public half before the file is written. The private key
# is only read; nothing of it is written anywhere.
set -euo pipefail

[ $# -eq 4 ] || [ $# -eq 5 ] || { echo "usage: $0 PRIVATE_KEY INSTALLER \"PROGRAM NAME\" VERSION [OUTPUT]" >&2; exit 2; }
key=$1
installer=$2
name=$3
version=$4
output=${5:-$installer.sig}

fail() { echo "release-sign: $*" >&2; exit 1; }
[ -r "$key" ] || fail "cannot read the private key $key"
[ -f "$installer" ] && [ -r "$installer" ] || fail "cannot read the installer $installer"
[ -s "$installer" ] || fail "the installer $installer is empty"
[ -n "$name" ] || fail "the program name is empty"
case "$name" in *$'\n'* | *$'\r'*) fail "the program name must be one line" ;; esac
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "the version must be major.minor.build.revision, not '$version'"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

size=$(wc -c < "$installer" | tr -d ' ')
[[ "$size" =~ ^[1-9][0-9]*$ ]] || fail "could not read the installer's size"
sha=$(openssl dgst -sha256 -r "$installer" | cut -d' ' -f1)
[[ "$sha" =~ ^[0-9a-f]{64}$ ]] || fail "could not compute the installer's SHA-256"
printf '%s\n%s\n%s\n%s\n' "$name" "$version" "$size" "$sha" > "$work/statement"

openssl pkeyutl -sign -rawin -inkey "$key" -in "$work/statement" -out "$work/signature" \
  || fail "openssl could not sign with $key (is it an Ed25519 private key?)"
openssl pkey -in "$key" -pubout -out "$work/public.pem" 2>/dev/null \
  || fail "could not read the public half of $key"
openssl pkeyutl -verify -rawin -pubin -inkey "$work/public.pem" -sigfile "$work/signature" -in "$work/statement" >/dev/null \
  || fail "the signature does not verify"

{ cat "$work/statement"; openssl base64 -A -in "$work/signature"; printf '\n'; } > "$work/release.sig"
mv -f "$work/release.sig" "$output"
echo "release-sign: $output signs $name $version ($size bytes, SHA-256 $sha)"
