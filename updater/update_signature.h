// The check of a release before its installer may run: a statement of what the release is,
// signed with the maker's key, checked against the update that was offered and the file that was
// downloaded.
//
// A release is published as its installer and, beside it (at the installer's address with ".sig"
// appended, GetReleaseSignatureUrl), a signature file of five lines in UTF-8, each ended by "\n":
//
//     <program name>   the name the program registers with the updater, e.g. "Corvane Client"
//     <version>        major.minor.build.revision, the version the release is
//     <size>           the installer's size in bytes, decimal digits, at least 1
//     <sha256>         the installer's SHA-256, 64 hexadecimal digits
//     <signature>      base64 of the Ed25519 signature (RFC 8032, the pure form) of the first four
//                      lines exactly as they stand, their line ends included (the statement)
//
// tools/release-sign.sh writes this file; tools/release-keygen.sh makes the key pair. The public
// key is a PEM file ("update-key.pem") in the updater's program folder, which the build fills from
// the repository's release key.
//
// The signature therefore binds the installer's bytes to one program and one version: a feed that
// offers a signed installer under another version or for another program is refused, whatever
// the feed says. The signature file is fetched before the installer, so the signed size bounds
// the installer's download: a server that announces or sends more is refused (LargerThanSigned)
// with at most that many bytes written.
#pragma once

#include "base/tstring.h"
#include "base/version_info.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Why a release was refused, or that it was accepted.
enum class ReleaseCheck {
    Accepted,
    NoKey,           // the updater's public key file is missing or holds no Ed25519 key
    NoSignature,     // the release has no signature file
    Unreadable,      // the signature file is not in the form above
    NotTheMakers,    // the statement's signature is not one of the maker's key
    OtherProgram,    // the statement names another program
    OtherVersion,    // the statement names another version than the one offered
    OtherInstaller,  // the downloaded installer is not the one the statement names
    LargerThanSigned,  // the installer's download announced or sent more bytes than the statement's size
};

// What a signature file states.
struct CReleaseStatement {
    plib::TString ProgramName;
    plib::TString Version;
    std::uint64_t Size = 0;  // the installer's size in bytes, never 0 in a statement that was read
    std::string Sha256;  // lower-case hexadecimal
};

// A signature file is never longer than this; a longer one is Unreadable.
constexpr std::size_t kMaxReleaseSignatureSize = 4096;

// The public key file the updater checks releases against: "update-key.pem" beside the running
// program.
plib::TString GetUpdateKeyPath();

// An update key as it was read once: the bytes of its PEM file, kept, so that what is checked is
// the key of that moment, whatever is written at the file's path afterwards.
struct CUpdateKey {
    std::string Pem;        // the file's bytes; empty when it could not be read
    plib::TString Source;   // the file it was read from (for messages)
    plib::TString Problem;  // why it could not be read; empty when it was
};

// Reads the key file once (at most kMaxUpdateKeySize bytes; a longer file is no key). A missing
// or unreadable file gives an empty Pem and the reason in Problem. Any thread.
CUpdateKey ReadUpdateKey(const plib::TString& keyFilePath);
constexpr std::size_t kMaxUpdateKeySize = 65536;

// The address of a release's signature file: the installer's link with ".sig" appended to its
// path; a query or a fragment stays after it ("a.run?p=x" gives "a.run.sig?p=x"). A link that is
// no URL gets ".sig" at its end.
plib::TString GetReleaseSignatureUrl(const plib::TString& installerLink);

// The sentence that tells a user why a release was refused (English; it is a key of the updater's
// translation table). Empty for Accepted.
plib::TString GetReleaseCheckText(ReleaseCheck check);

// Accepted when the key holds an Ed25519 public key in PEM form, NoKey otherwise; `detail` (when
// given) then names the file and the trouble. Any thread. The path form reads the file first.
ReleaseCheck CheckUpdateKey(const CUpdateKey& key, plib::TString* detail = nullptr);
ReleaseCheck CheckUpdateKey(const plib::TString& keyFilePath, plib::TString* detail = nullptr);

// Reads the signature file at `signatureFilePath` and verifies its statement under the key.
// Accepted fills `statement`; otherwise NoKey, NoSignature (an empty file), Unreadable or
// NotTheMakers, and `detail` says more for the log. Any thread; blocks for the reads. The path
// form reads the key file first.
ReleaseCheck ReadReleaseSignature(const plib::TString& signatureFilePath, const CUpdateKey& key,
                                  CReleaseStatement& statement, plib::TString* detail = nullptr);
ReleaseCheck ReadReleaseSignature(const plib::TString& signatureFilePath, const plib::TString& keyFilePath,
                                  CReleaseStatement& statement, plib::TString* detail = nullptr);

// Checks a verified statement against the offer, before the installer is downloaded: the
// program's registered name, then the version the feed offered (the statement's must be equal and
// not 0.0.0.0). Accepted, OtherProgram or OtherVersion; `detail` says more for the log.
ReleaseCheck CheckReleaseOffer(const CReleaseStatement& statement, const plib::TString& programName,
                               const plib::CVersionInfo& offeredVersion, plib::TString* detail = nullptr);

// Checks the downloaded installer's size and bytes against the statement's size and SHA-256:
// Accepted or OtherInstaller (also for a file that cannot be read). Reads the whole file; any
// thread.
ReleaseCheck CheckReleaseInstaller(const CReleaseStatement& statement, const plib::TString& installerPath,
                                   plib::TString* detail = nullptr);

// What tells one key from another however its file is written: the SHA-256 (lower-case
// hexadecimal) of the key's raw public bytes. Empty when `key` holds no Ed25519 public key. Any
// thread.
plib::TString GetUpdateKeyId(const CUpdateKey& key);

// The SHA-256 of the file's bytes in lower-case hexadecimal; empty when it cannot be read.
std::string ComputeFileSha256(const plib::TString& path);
