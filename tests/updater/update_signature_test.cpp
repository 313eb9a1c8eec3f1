// corvane-test: sanitize
// Installer signatures as the maker's openssl makes them, checked before an installer may run.
#include "updater/update_signature.h"

#include "support/peers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace {

namespace fs = std::filesystem;

// A maker's key pair, an installer and its signature, all made with the openssl command line.
class InstallerSignature : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string output;
        for (const char* name : {"maker", "other"}) {
            const std::string key = Path(std::string(name) + ".key");
            ASSERT_EQ(testsupport::RunProgram({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key}, &output), 0) << output;
            ASSERT_EQ(testsupport::RunProgram({"openssl", "pkey", "-in", key, "-pubout", "-out", Path(std::string(name) + ".pem")}, &output), 0)
                << output;
        }
        ASSERT_EQ(testsupport::RunProgram({"openssl", "genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024", "-out", Path("rsa.key")}, &output), 0);
        ASSERT_EQ(testsupport::RunProgram({"openssl", "pkey", "-in", Path("rsa.key"), "-pubout", "-out", Path("rsa.pem")}, &output), 0);

        std::string installer;
        for (int i = 0; i < 100000; ++i)
            installer += static_cast<char>((i * 31) % 256);
        m_dir.WriteFile("installer.run", installer);
        ASSERT_EQ(testsupport::RunProgram({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", Path("maker.key"), "-in",
                                           Path("installer.run"), "-out", Path("installer.sig")},
                                          &output),
                  0)
            << output;
        ASSERT_EQ(testsupport::RunProgram({"openssl", "base64", "-A", "-in", Path("installer.sig")}, &m_signature), 0);
        while (!m_signature.empty() && (m_signature.back() == '\n' || m_signature.back() == '\r'))
            m_signature.pop_back();
    }

    std::string Path(const std::string& name) const { return (m_dir.Path() / name).string(); }

    testsupport::CTempDir m_dir{"corvane-signature"};
    std::string m_signature;
};

struct SSignatureCase {
    const char* name;
    const char* file;
    std::optional<std::string> signature;  // none: the good signature
    const char* key;
    bool valid;
};

TEST_F(InstallerSignature, OnlyTheMakersSignatureOfTheExactBytesIsAccepted)
{
    std::string flipped = testsupport::ReadWholeFile(Path("installer.run"));
    flipped[50000] = static_cast<char>(flipped[50000] ^ 0x01);
    m_dir.WriteFile("flipped.run", flipped);
    std::string wrapped = m_signature;
    wrapped.insert(40, "\n  ");

    const SSignatureCase cases[] = {
        {"good", "installer.run", std::nullopt, "maker.pem", true},
        {"good, wrapped over lines", "installer.run", wrapped, "maker.pem", true},
        {"one byte flipped", "flipped.run", std::nullopt, "maker.pem", false},
        {"another maker's key", "installer.run", std::nullopt, "other.pem", false},
        {"not an Ed25519 key", "installer.run", std::nullopt, "rsa.pem", false},
        {"missing key file", "installer.run", std::nullopt, "absent.pem", false},
        {"missing installer", "absent.run", std::nullopt, "maker.pem", false},
        {"bad base64", "installer.run", std::string("****") + m_signature.substr(4), "maker.pem", false},
        {"padding in the middle", "installer.run", m_signature.substr(0, 40) + "=" + m_signature.substr(41), "maker.pem", false},
        {"truncated", "installer.run", m_signature.substr(0, 44), "maker.pem", false},
        {"empty", "installer.run", std::string(), "maker.pem", false},
    };
    for (const SSignatureCase& c : cases) {
        SCOPED_TRACE(c.name);
        plib::TString error(L"unchanged");
        const bool valid = VerifyUpdateSignature(plib::TString(Path(c.file)), plib::TString(c.signature.value_or(m_signature)),
                                                 plib::TString(Path(c.key)), &error);
        EXPECT_EQ(valid, c.valid);
        EXPECT_EQ(error.IsEmpty(), c.valid) << error.ToUtf8();
    }
}

TEST(UpdateKeyPath, IsTheKeyFileBesideTheRunningProgram)
{
    const fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(GetUpdateKeyPath().ToUtf8(), (self.parent_path() / "update-key.pem").string());
}

}  // namespace
