// Release signatures: the signed statement (Ed25519 and SHA-256 with OpenSSL) and its checks.
#include "updater/update_signature.h"

#include "base/file_utils.h"
#include "base/path_utils.h"
#include "platform/last_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Frees the key when a PKey goes out of scope, so each early return in the checks below releases
// it.
struct PKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// An Ed25519 signature is always 64 bytes; a decoded signature line of any other length is
// refused.
constexpr std::size_t kEd25519SignatureSize = 64;
// 32 digest bytes, two hexadecimal digits each.
constexpr std::size_t kSha256HexSize = 64;
// The statement is the first four lines; the signature line is whatever follows the fourth "\n".
constexpr int kStatementLines = 4;

// Strict base64 (standard alphabet, "=" padding only at the end); blanks and line breaks are
// skipped. False for anything else.
bool DecodeBase64(const std::string& text, std::vector<unsigned char>& bytes)
{
    // Only the base64 characters are kept, so a signature line ended by "\n" or "\r\n" still
    // decodes.
    std::string compact;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!alphabet && c != '=') return false;
        compact += c;
    }
    // Base64 comes in groups of four characters, so a length such as 87 can never be whole.
    if (compact.empty() || compact.size() % 4 != 0) return false;
    const std::size_t firstPad = compact.find('=');
    std::size_t padding = 0;
    if (firstPad != std::string::npos) {
        // Everything from the first "=" on counts as padding: in "AB==" padding is 2, while "AB=C"
        // fails the next check because a non-"=" follows.
        padding = compact.size() - firstPad;
        if (padding > 2 || compact.find_first_not_of('=', firstPad) != std::string::npos) return false;
    }
    // Four characters give three bytes, so 88 characters reserve 66 bytes before padding is taken
    // off.
    bytes.assign(compact.size() / 4 * 3, 0);
    const int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                                        static_cast<int>(compact.size()));
    if (decoded < 0) return false;
    // EVP_DecodeBlock counts the zero bytes that stand for padding, so they are taken off here:
    // "TWE=" decodes as 3 and leaves 2 bytes.
    bytes.resize(static_cast<std::size_t>(decoded) - padding);
    return true;
}

// Sets `detail` only when the caller passed one and hands back `check`, so a caller can refuse and
// return in one statement.
ReleaseCheck Refuse(ReleaseCheck check, plib::TString* detail, const plib::TString& text)
{
    if (detail) *detail = text;
    return check;
}

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// The Ed25519 public key of the PEM text; empty with `detail` set otherwise.
PKey LoadUpdateKey(const CUpdateKey& updateKey, plib::TString* detail)
{
    if (updateKey.Pem.empty()) {
        // A reason that ReadUpdateKey left in Problem is passed on as it stands; the generic text
        // is used only when the file read gave no reason.
        Refuse(ReleaseCheck::NoKey, detail, updateKey.Problem.IsEmpty() ? L"The update key " + updateKey.Source + L" is empty" : updateKey.Problem);
        return PKey();
    }
    // The PEM bytes are parsed from memory, so the key checked is the one captured in `updateKey`,
    // not whatever is at its path now.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(updateKey.Pem.data(), static_cast<int>(updateKey.Pem.size())));
    PKey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // Any public key of another type, such as RSA, is refused here just like unparsable text.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        Refuse(ReleaseCheck::NoKey, detail, L"The update key is not an Ed25519 public key: " + updateKey.Source);
        return PKey();
    }
    return key;
}

// The digest of `context` in lower-case hexadecimal; empty when it cannot be had.
std::string FinishSha256(EVP_MD_CTX* context)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // On success `length` is 32 for SHA-256, giving 64 characters.
    if (EVP_DigestFinal_ex(context, digest, &length) != 1) return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first, so the byte 0xa5 becomes "a5".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0f];
    }
    return hex;
}

bool IsLowerHex(const std::string& text)
{
    // An empty string passes; callers check the length first.
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A size line: decimal digits only, at least 1, within 64 bits. False otherwise.
bool ParseSize(const std::string& text, std::uint64_t& size)
{
    // The largest 64-bit value has 20 digits, so a longer line cannot fit even before the overflow
    // check.
    if (text.empty() || text.size() > 20) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Refuses a digit that would carry `value * 10 + digit` past UINT64_MAX, checked before
        // multiplying so nothing wraps.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    // Leading zeros are accepted ("007" gives 7), but a size of 0 is not.
    if (value == 0) return false;
    size = value;
    return true;
}

std::string ToLowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

plib::TString GetUpdateKeyPath()
{
    return plib::GetParentPath(plib::GetModulePath()) + plib::TString(L"update-key.pem");
}

CUpdateKey ReadUpdateKey(const plib::TString& keyFilePath)
{
    CUpdateKey key;
    key.Source = keyFilePath;
    // O_CLOEXEC keeps the descriptor out of any process the updater starts.
    const int fd = ::open(keyFilePath.ToUtf8().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        key.Problem = L"Could not read the update key " + keyFilePath + L": " + plib::GetErrorText(SetLastErrorFromErrno());
        return key;
    }
    std::string bytes;
    char block[4096];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        // A read interrupted by a signal is retried rather than taken as a failure.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            key.Problem = L"Could not read the update key " + keyFilePath + L": " + plib::GetErrorText(SetLastErrorFromErrno());
            // On a read error the partial bytes are dropped, so Pem ends empty and LoadUpdateKey
            // reports Problem.
            bytes.clear();
            break;
        }
        if (got == 0) break;
        bytes.append(block, static_cast<std::size_t>(got));
        // Checked after each append: a file of exactly kMaxUpdateKeySize bytes is kept, one byte
        // more is refused.
        if (bytes.size() > kMaxUpdateKeySize) {
            key.Problem = L"The update key " + keyFilePath + L" is longer than a key file can be";
            bytes.clear();
            break;
        }
    }
    ::close(fd);
    // Pem is empty on every failure path above, which is what LoadUpdateKey takes as no key.
    key.Pem = std::move(bytes);
    return key;
}

plib::TString GetReleaseSignatureUrl(const plib::TString& installerLink)
{
    // The path ends before the query or the fragment, whichever comes first; the scheme's own
    // "//" and an authority hold neither "?" nor "#".
    const std::wstring link = installerLink.ToStdWString();
    const std::size_t end = link.find_first_of(L"?#");
    if (end == std::wstring::npos)
        return installerLink + L".sig";
    return plib::TString((link.substr(0, end) + L".sig" + link.substr(end)).c_str());
}

plib::TString GetReleaseCheckText(ReleaseCheck check)
{
    switch (check) {
    case ReleaseCheck::Accepted:
        return plib::TString();
    case ReleaseCheck::NoKey:
        return L"The updater has no key to check updates with.";
    case ReleaseCheck::NoSignature:
        return L"The update is not signed.";
    case ReleaseCheck::Unreadable:
        return L"The update's signature cannot be read.";
    case ReleaseCheck::NotTheMakers:
        return L"The update is not signed with the maker's key.";
    case ReleaseCheck::OtherProgram:
        return L"The update is signed for another program.";
    case ReleaseCheck::OtherVersion:
        return L"The update is signed for another version than the one offered.";
    case ReleaseCheck::OtherInstaller:
        return L"The downloaded installer is not the one its maker signed.";
    case ReleaseCheck::LargerThanSigned:
        return L"The installer is larger than its maker signed.";
    }
    // Reached only for a value outside the enumerators listed above.
    return L"The update could not be verified";
}

ReleaseCheck CheckUpdateKey(const CUpdateKey& key, plib::TString* detail)
{
    // LoadUpdateKey writes `detail` only on failure; on success it is left as the caller had it.
    return LoadUpdateKey(key, detail) ? ReleaseCheck::Accepted : ReleaseCheck::NoKey;
}

ReleaseCheck CheckUpdateKey(const plib::TString& keyFilePath, plib::TString* detail)
{
    return CheckUpdateKey(ReadUpdateKey(keyFilePath), detail);
}

ReleaseCheck ReadReleaseSignature(const plib::TString& signatureFilePath, const plib::TString& keyFilePath,
                                  CReleaseStatement& statement, plib::TString* detail)
{
    return ReadReleaseSignature(signatureFilePath, ReadUpdateKey(keyFilePath), statement, detail);
}

ReleaseCheck ReadReleaseSignature(const plib::TString& signatureFilePath, const CUpdateKey& updateKey,
                                  CReleaseStatement& statement, plib::TString* detail)
{
    const PKey key = LoadUpdateKey(updateKey, detail);
    if (!key) return ReleaseCheck::NoKey;

    // A missing file and an empty one are both NoSignature; a file too long to be a signature is
    // Unreadable.
    if (!plib::PathExists(signatureFilePath))
        return Refuse(ReleaseCheck::NoSignature, detail, L"No signature file " + signatureFilePath);
    const ULONGLONG size = plib::GetFileSizeByPath(signatureFilePath);
    if (size == 0) return Refuse(ReleaseCheck::NoSignature, detail, L"The signature file is empty");
    if (size > kMaxReleaseSignatureSize)
        return Refuse(ReleaseCheck::Unreadable, detail, L"The signature file is longer than a signature file can be");
    const std::vector<char> bytes = plib::ReadFileBytes(signatureFilePath);
    const std::string text(bytes.begin(), bytes.end());

    // The statement: the first four lines with their line ends; the signature follows.
    std::size_t end = 0;
    // Each pass moves `end` just past the next "\n": for "a\nb\nc\nd\nSIG" it stops at 8, so
    // `signed_` is "a\nb\nc\nd\n".
    for (int line = 0; line < kStatementLines; ++line) {
        end = text.find('\n', end);
        if (end == std::string::npos) return Refuse(ReleaseCheck::Unreadable, detail, L"The signature file has fewer than five lines");
        ++end;
    }
    const std::string signed_ = text.substr(0, end);
    std::vector<unsigned char> signature;
    // Only blanks and line breaks may follow the base64, since DecodeBase64 refuses any other
    // character.
    if (!DecodeBase64(text.substr(end), signature) || signature.size() != kEd25519SignatureSize)
        return Refuse(ReleaseCheck::Unreadable, detail, L"The signature line is not the base64 of an Ed25519 signature");

    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    // Ed25519 takes no separate digest, so the digest type is null and the check is done in one
    // call over the whole statement.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return Refuse(ReleaseCheck::NotTheMakers, detail, L"Could not set up the signature check");
    if (EVP_DigestVerify(context.get(), signature.data(), signature.size(), reinterpret_cast<const unsigned char*>(signed_.data()),
                         signed_.size())
        != 1)
        return Refuse(ReleaseCheck::NotTheMakers, detail, L"The statement's signature does not verify under the key " + updateKey.Source);

    // Parsing happens only after the signature has verified, so every field read here is one the
    // key holder signed.
    const std::vector<plib::TString> lines = plib::TString::FromUtf8(signed_).Split(L"\n");
    const std::string sha = lines.size() > 3 ? lines[3].ToUtf8() : std::string();
    std::uint64_t installerSize = 0;
    // The version line is not checked here; CheckReleaseOffer parses it. A line ended by "\r\n"
    // keeps its "\r", which makes the size line fail ParseSize.
    if (lines.size() < 4 || lines[0].IsEmpty() || !ParseSize(lines[2].ToUtf8(), installerSize) || sha.size() != kSha256HexSize
        || !IsLowerHex(ToLowerAscii(sha)))
        return Refuse(ReleaseCheck::Unreadable, detail, L"The statement is not a program name, a version, a size and a SHA-256");
    // `statement` is written only on acceptance; a refused read leaves it as it was.
    statement.ProgramName = lines[0];
    statement.Version = lines[1];
    statement.Size = installerSize;
    statement.Sha256 = ToLowerAscii(sha);
    // A successful check clears any earlier message in `detail`.
    if (detail) *detail = plib::TString();
    return ReleaseCheck::Accepted;
}

ReleaseCheck CheckReleaseOffer(const CReleaseStatement& statement, const plib::TString& programName,
                               const plib::CVersionInfo& offeredVersion, plib::TString* detail)
{
    if (statement.ProgramName != programName)
        return Refuse(ReleaseCheck::OtherProgram, detail,
                      L"The release is signed for \"" + statement.ProgramName + L"\", the update is for \"" + programName + L"\"");
    const plib::CVersionInfo signedVersion = plib::CVersionInfo::FromString(statement.Version);
    // A version equal to a default CVersionInfo is refused even if the feed offers the same, as is
    // any that Compare finds different.
    if (signedVersion == plib::CVersionInfo() || plib::CVersionInfo::Compare(signedVersion, offeredVersion) != 0)
        return Refuse(ReleaseCheck::OtherVersion, detail,
                      L"The release is signed as version " + statement.Version + L", the feed offers " + offeredVersion.ToString());
    if (detail) *detail = plib::TString();
    return ReleaseCheck::Accepted;
}

ReleaseCheck CheckReleaseInstaller(const CReleaseStatement& statement, const plib::TString& installerPath, plib::TString* detail)
{
    // A missing installer counts as 0 bytes, which never matches, since a statement that was read
    // always has Size of at least 1.
    const ULONGLONG size = plib::PathExists(installerPath) ? plib::GetFileSizeByPath(installerPath) : 0;
    if (size != statement.Size)
        return Refuse(ReleaseCheck::OtherInstaller, detail,
                      L"The installer has " + plib::TString::FromInt64(static_cast<std::int64_t>(size)) + L" bytes, the signed one "
                          + plib::TString::FromInt64(static_cast<std::int64_t>(statement.Size)));
    // Hashing comes only after the sizes match, so a file of the wrong size is never read in full.
    const std::string sha = ComputeFileSha256(installerPath);
    // An unreadable file hashes to an empty string, which never equals the 64-digit signed digest.
    if (sha != statement.Sha256)
        return Refuse(ReleaseCheck::OtherInstaller, detail,
                      L"The installer's SHA-256 is " + plib::TString::FromUtf8(sha.empty() ? std::string("unreadable") : sha)
                          + L", the signed one " + plib::TString::FromUtf8(statement.Sha256));
    if (detail) *detail = plib::TString();
    return ReleaseCheck::Accepted;
}

std::string ComputeFileSha256(const plib::TString& path)
{
    const int fd = ::open(path.ToUtf8().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    bool good = context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1;
    // The file is hashed in 64 KiB blocks, so memory use does not grow with the installer's size.
    std::vector<unsigned char> buffer(1 << 16);
    while (good) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        // End of file leaves `good` true; a read error makes it false and the result empty.
        if (got <= 0) {
            good = got == 0;
            break;
        }
        good = EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) == 1;
    }
    ::close(fd);
    // When the context could not be made, `good` is already false and FinishSha256 is never
    // reached.
    return good ? FinishSha256(context.get()) : std::string();
}

plib::TString GetUpdateKeyId(const CUpdateKey& updateKey)
{
    const PKey key = LoadUpdateKey(updateKey, nullptr);
    // Larger than the 32 bytes of an Ed25519 key; the call writes the real length back into
    // `length`.
    unsigned char raw[64];
    std::size_t length = sizeof raw;
    // The id is taken from the raw key bytes, not the PEM text, so two files holding the same key
    // differently wrapped give the same id.
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), raw, &length) != 1) return plib::TString();
    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 || EVP_DigestUpdate(context.get(), raw, length) != 1)
        return plib::TString();
    return plib::TString::FromUtf8(FinishSha256(context.get()));
}
