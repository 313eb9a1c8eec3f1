// Installer signatures: Ed25519 verification with OpenSSL.
#include "updater/update_signature.h"

#include "base/file_utils.h"
#include "base/path_utils.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

struct PKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

constexpr std::size_t kEd25519SignatureSize = 64;

// Strict base64 (standard alphabet, "=" padding only at the end); blanks and line breaks are
// skipped. False for anything else.
bool DecodeBase64(const std::string& text, std::vector<unsigned char>& bytes)
{
    std::string compact;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!alphabet && c != '=') return false;
        compact += c;
    }
    if (compact.empty() || compact.size() % 4 != 0) return false;
    const std::size_t firstPad = compact.find('=');
    std::size_t padding = 0;
    if (firstPad != std::string::npos) {
        padding = compact.size() - firstPad;
        if (padding > 2 || compact.find_first_not_of('=', firstPad) != std::string::npos) return false;
    }
    bytes.assign(compact.size() / 4 * 3, 0);
    const int decoded = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                                        static_cast<int>(compact.size()));
    if (decoded < 0) return false;
    bytes.resize(static_cast<std::size_t>(decoded) - padding);
    return true;
}

bool Fail(plib::TString* errorText, const plib::TString& text)
{
    if (errorText) *errorText = text;
    return false;
}

// A regular file mapped for reading while the object lives.
class CMappedFile {
public:
    explicit CMappedFile(const plib::TString& path)
    {
        const int fd = ::open(path.ToAnsi().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            m_Size = static_cast<std::size_t>(info.st_size);
            if (m_Size == 0) {
                m_Valid = true;
            } else {
                void* mapped = ::mmap(nullptr, m_Size, PROT_READ, MAP_PRIVATE, fd, 0);
                if (mapped != MAP_FAILED) {
                    m_Data = static_cast<const unsigned char*>(mapped);
                    m_Valid = true;
                }
            }
        }
        ::close(fd);
    }
    ~CMappedFile()
    {
        if (m_Data) ::munmap(const_cast<unsigned char*>(m_Data), m_Size);
    }
    CMappedFile(const CMappedFile&) = delete;
    CMappedFile& operator=(const CMappedFile&) = delete;

    bool IsValid() const { return m_Valid; }
    const unsigned char* Data() const
    {
        static const unsigned char kNothing = 0;
        return m_Data ? m_Data : &kNothing;
    }
    std::size_t Size() const { return m_Size; }

private:
    const unsigned char* m_Data = nullptr;
    std::size_t m_Size = 0;
    bool m_Valid = false;
};

} // namespace

plib::TString GetUpdateKeyPath()
{
    return plib::GetParentPath(plib::GetModulePath()) + plib::TString(L"update-key.pem");
}

bool VerifyUpdateSignature(const plib::TString& filePath, const plib::TString& signature,
                           const plib::TString& keyFilePath, plib::TString* errorText)
{
    if (signature.Trim().IsEmpty()) return Fail(errorText, L"The update carries no signature");
    std::vector<unsigned char> signatureBytes;
    if (!DecodeBase64(signature.ToUtf8(), signatureBytes) || signatureBytes.size() != kEd25519SignatureSize)
        return Fail(errorText, L"The update's signature is malformed");

    std::unique_ptr<std::FILE, FileCloser> keyFile(std::fopen(keyFilePath.ToAnsi().c_str(), "rbe"));
    if (!keyFile) return Fail(errorText, plib::TString(L"Could not read the update key ") + keyFilePath);
    std::unique_ptr<EVP_PKEY, PKeyDeleter> key(PEM_read_PUBKEY(keyFile.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return Fail(errorText, plib::TString(L"The update key is not an Ed25519 public key: ") + keyFilePath);

    // The file is mapped, not read into memory: installers may be hundreds of megabytes.
    const CMappedFile content(filePath);
    if (!content.IsValid()) return Fail(errorText, plib::TString(L"Could not read ") + filePath);

    std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return Fail(errorText, L"Could not set up the signature check");
    const int verified = EVP_DigestVerify(context.get(), signatureBytes.data(), signatureBytes.size(),
                                          content.Data(), content.Size());
    if (verified != 1) return Fail(errorText, L"The update's signature does not match: the download is not the maker's");
    if (errorText) *errorText = plib::TString();
    return true;
}
