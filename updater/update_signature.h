// The check of a downloaded installer against the signature its feed item carries, before the
// installer is run.
//
// The signature is Ed25519 (RFC 8032, the pure form) over the installer's bytes, base64-encoded,
// as `openssl pkeyutl -sign -rawin -inkey key.pem -in installer | base64 -w0` makes it. The
// maker's public key is a PEM file ("update-key.pem") in the updater's program folder.
#pragma once

#include "base/tstring.h"

// The public key file the updater checks installers against: "update-key.pem" beside the running
// program.
plib::TString GetUpdateKeyPath();

// True when `signature` (base64; blanks and line breaks are ignored) is a valid Ed25519 signature of
// the whole file at `filePath` under the Ed25519 public key in the PEM file `keyFilePath`. False for
// a missing or unreadable file or key file, a key that is not Ed25519, a signature that is empty,
// not base64 or not 64 bytes, and a signature that does not match; `errorText` (when given) then
// says which. Maps the file (it is not copied into memory); blocks for the reads; any thread.
bool VerifyUpdateSignature(const plib::TString& filePath, const plib::TString& signature,
                           const plib::TString& keyFilePath, plib::TString* errorText = nullptr);
