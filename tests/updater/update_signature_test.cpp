// corvane-test: sanitize
// Release signature files as the project's signing script makes them, read and checked before an
// installer may run: what each kind of damage is refused as.
#include "updater/update_signature.h"

#include "support/peers.h"
#include "support/temp_dir.h"
#include "release_maker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>

namespace {

namespace fs = std::filesystem;
using updatertest::CUpdateMaker;

// A maker's key pair and another's (by the project's key script), an RSA key, an installer and its
// signature file (by the project's signing script).
class ReleaseSignature : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Maker.IsReady()) << m_Maker.Error();
        ASSERT_TRUE(m_Other.IsReady()) << m_Other.Error();
        std::string output;
        // A key of another algorithm, so that the "not an Ed25519 key" case below can offer a
        // well-formed public key file that the reader must still refuse with NoKey.
        ASSERT_EQ(testsupport::RunProgram({"openssl", "genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:1024", "-out", Path("rsa.key")}, &output), 0);
        ASSERT_EQ(testsupport::RunProgram({"openssl", "pkey", "-in", Path("rsa.key"), "-pubout", "-out", Path("rsa.pem")}, &output), 0);

        std::string installer;
        // 100000 bytes following the pattern (i * 31) % 256, for example i = 9 gives 279 % 256 =
        // 23. The byte count is the size the signed statement records and the size the first test
        // expects to read back.
        for (int i = 0; i < 100000; ++i)
            installer += static_cast<char>((i * 31) % 256);
        m_dir.WriteFile("installer.run", installer);
        // SignRelease reports success as an empty string and leaves its result at
        // installer.run.sig, which the next line reads whole.
        ASSERT_EQ(m_Maker.SignRelease(Path("installer.run"), "Corvane Client", "1.2.0.0"), "");
        m_Signed = testsupport::ReadWholeFile(Path("installer.run.sig"));
    }

    std::string Path(const std::string& name) const { return (m_dir.Path() / name).string(); }

    // A signature file whose statement is `statement` as given, signed with the maker's key
    // directly (for statements the signing script would refuse to make).
    std::string SignStatement(const std::string& statement)
    {
        m_dir.WriteFile("statement", statement);
        std::string output;
        // With -rawin, pkeyutl signs the statement bytes themselves rather than a digest of them.
        // EXPECT is used here because gtest's ASSERT macros only work in functions returning void.
        EXPECT_EQ(testsupport::RunProgram({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", m_Maker.KeyPath(), "-in", Path("statement"),
                                           "-out", Path("statement.bin")},
                                          &output),
                  0)
            << output;
        std::string signature;
        // -A keeps the base64 on one line, so the result has the shape of a real signature file:
        // the statement lines, then one signature line and a newline.
        testsupport::RunProgram({"openssl", "base64", "-A", "-in", Path("statement.bin")}, &signature);
        return statement + signature + "\n";
    }

    // Members are built in declaration order, so the temporary folder exists before both makers
    // take paths inside it.
    testsupport::CTempDir m_dir{"corvane-signature"};
    CUpdateMaker m_Maker{m_dir.Path() / "maker"};
    CUpdateMaker m_Other{m_dir.Path() / "other"};
    std::string m_Signed;
};

struct SSignatureFileCase {
    const char* name;
    // An empty string here still writes a file; only nullopt leaves the file absent. The two are
    // told apart as separate cases.
    std::optional<std::string> content;  // none: no signature file at all
    std::string key;
    ReleaseCheck check;
};

TEST_F(ReleaseSignature, OnlyAnIntactStatementSignedWithTheMakersKeyIsRead)
{
    // The statement is the first four lines: program name, version, size and digest. After four
    // passes, statementEnd points just past the fourth newline, and the signature is everything
    // after it, including its trailing newline.
    std::size_t statementEnd = 0;
    for (int line = 0; line < 4; ++line)
        statementEnd = m_Signed.find('\n', statementEnd) + 1;
    const std::string statement = m_Signed.substr(0, statementEnd);
    const std::string signature = m_Signed.substr(statementEnd);
    std::string relabelled = m_Signed;
    // The version is changed after signing, so the file still parses but its signature no longer
    // matches. This is refused as NotTheMakers, not Unreadable.
    relabelled.replace(relabelled.find("1.2.0.0"), 7, "9.9.9.9");
    const std::string maker = m_Maker.PublicKeyPath();
    const std::string digest = ComputeFileSha256(plib::TString(Path("installer.run")));

    // Key faults give NoKey, and an absent or empty file gives NoSignature. A file whose form is
    // wrong gives Unreadable, even when the maker's key really signed it, as in the SignStatement
    // rows. The size rows refuse 0, a leading '+', non-digits and 18446744073709551616, which is
    // one more than the largest 64-bit unsigned value.
    const SSignatureFileCase cases[] = {
        {"good", m_Signed, maker, ReleaseCheck::Accepted},
        {"signature wrapped over lines", statement + signature.substr(0, 40) + "\n  " + signature.substr(40), maker, ReleaseCheck::Accepted},
        {"statement changed after signing", relabelled, maker, ReleaseCheck::NotTheMakers},
        {"another maker's key", m_Signed, m_Other.PublicKeyPath(), ReleaseCheck::NotTheMakers},
        {"not an Ed25519 key", m_Signed, Path("rsa.pem"), ReleaseCheck::NoKey},
        {"missing key file", m_Signed, Path("absent.pem"), ReleaseCheck::NoKey},
        {"no signature file", std::nullopt, maker, ReleaseCheck::NoSignature},
        {"empty signature file", std::string(), maker, ReleaseCheck::NoSignature},
        {"bad base64", statement + "****" + signature.substr(4), maker, ReleaseCheck::Unreadable},
        {"padding in the middle", statement + signature.substr(0, 40) + "=" + signature.substr(41), maker, ReleaseCheck::Unreadable},
        {"signature cut short", statement + signature.substr(0, 44), maker, ReleaseCheck::Unreadable},
        {"no signature line", statement, maker, ReleaseCheck::Unreadable},
        {"fewer than five lines", "Corvane Client\n1.2.0.0\n100000\n", maker, ReleaseCheck::Unreadable},
        {"longer than a signature file", m_Signed + std::string(kMaxReleaseSignatureSize, ' '), maker, ReleaseCheck::Unreadable},
        {"signed, but no SHA-256 in it", SignStatement("Corvane Client\n1.2.0.0\n100000\nnot a digest\n"), maker, ReleaseCheck::Unreadable},
        {"signed, but no program name", SignStatement("\n1.2.0.0\n100000\n" + digest + "\n"), maker, ReleaseCheck::Unreadable},
        {"signed in the old form, without a size", SignStatement("Corvane Client\n1.2.0.0\n" + digest + "\n"), maker, ReleaseCheck::Unreadable},
        {"signed, size 0", SignStatement("Corvane Client\n1.2.0.0\n0\n" + digest + "\n"), maker, ReleaseCheck::Unreadable},
        {"signed, size with a sign", SignStatement("Corvane Client\n1.2.0.0\n+100000\n" + digest + "\n"), maker, ReleaseCheck::Unreadable},
        {"signed, size not a number", SignStatement("Corvane Client\n1.2.0.0\n100 kB\n" + digest + "\n"), maker, ReleaseCheck::Unreadable},
        {"signed, size beyond 64 bits", SignStatement("Corvane Client\n1.2.0.0\n18446744073709551616\n" + digest + "\n"), maker,
         ReleaseCheck::Unreadable},
    };
    // The file is removed first in every pass, so the nullopt case never sees the file left by the
    // case before it.
    for (const SSignatureFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Path("release.sig"));
        if (c.content)
            m_dir.WriteFile("release.sig", *c.content);
        CReleaseStatement read;
        // Starting from a non-empty text shows that the reader clears detail when it accepts and
        // fills it when it refuses, which the check below requires.
        plib::TString detail(L"unchanged");
        EXPECT_EQ(ReadReleaseSignature(plib::TString(Path("release.sig")), plib::TString(c.key), read, &detail), c.check);
        EXPECT_EQ(detail.IsEmpty(), c.check == ReleaseCheck::Accepted) << detail.ToUtf8();
        if (c.check == ReleaseCheck::Accepted) {
            EXPECT_EQ(read.ProgramName.ToUtf8(), "Corvane Client");
            EXPECT_EQ(read.Version.ToUtf8(), "1.2.0.0");
            EXPECT_EQ(read.Size, 100000u);
            EXPECT_EQ(read.Sha256, digest);
        }
    }
}

struct SStatementCase {
    const char* name;
    const char* programName;
    const char* version;
    const char* installer;
    ReleaseCheck check;
};

TEST_F(ReleaseSignature, AStatementHoldsOnlyForItsProgramItsVersionAndItsInstaller)
{
    CReleaseStatement statement;
    // ASSERT because every case below works from this statement, read and accepted from the real
    // signature file.
    ASSERT_EQ(ReadReleaseSignature(plib::TString(Path("installer.run.sig")), plib::TString(m_Maker.PublicKeyPath()), statement),
              ReleaseCheck::Accepted);
    std::string flipped = testsupport::ReadWholeFile(Path("installer.run"));
    // Only the low bit of one byte changes and the length stays 100000, so this installer differs
    // from the signed one by digest alone.
    flipped[50000] = static_cast<char>(flipped[50000] ^ 0x01);
    m_dir.WriteFile("flipped.run", flipped);
    // Adding a newline or dropping the first byte changes the size as well as the digest.
    m_dir.WriteFile("longer.run", testsupport::ReadWholeFile(Path("installer.run")) + "\n");
    m_dir.WriteFile("shorter.run", testsupport::ReadWholeFile(Path("installer.run")).substr(1));

    // The leading-zero version is accepted, so versions are compared as parsed values, not as
    // text. The lower-case name is refused, so the program name must match exactly, including
    // case.
    const SStatementCase cases[] = {
        {"all as signed", "Corvane Client", "1.2.0.0", "installer.run", ReleaseCheck::Accepted},
        {"the version written with a leading zero", "Corvane Client", "01.2.0.0", "installer.run", ReleaseCheck::Accepted},
        {"another program", "Corvane Administrator", "1.2.0.0", "installer.run", ReleaseCheck::OtherProgram},
        {"the name in other case", "corvane client", "1.2.0.0", "installer.run", ReleaseCheck::OtherProgram},
        {"offered as a newer version", "Corvane Client", "9.9.9.9", "installer.run", ReleaseCheck::OtherVersion},
        {"offered as an older version", "Corvane Client", "1.1.0.0", "installer.run", ReleaseCheck::OtherVersion},
        {"one byte flipped", "Corvane Client", "1.2.0.0", "flipped.run", ReleaseCheck::OtherInstaller},
        {"one byte more", "Corvane Client", "1.2.0.0", "longer.run", ReleaseCheck::OtherInstaller},
        {"one byte less", "Corvane Client", "1.2.0.0", "shorter.run", ReleaseCheck::OtherInstaller},
        {"installer missing", "Corvane Client", "1.2.0.0", "absent.run", ReleaseCheck::OtherInstaller},
    };
    for (const SStatementCase& c : cases) {
        SCOPED_TRACE(c.name);
        plib::TString detail;
        // The installer is only checked once the offer is accepted, and both calls share one
        // detail, so a refused offer's text is not overwritten.
        ReleaseCheck check = CheckReleaseOffer(statement, plib::TString(c.programName),
                                               plib::CVersionInfo::FromString(plib::TString(c.version)), &detail);
        if (check == ReleaseCheck::Accepted)
            check = CheckReleaseInstaller(statement, plib::TString(Path(c.installer)), &detail);
        EXPECT_EQ(check, c.check);
        EXPECT_EQ(detail.IsEmpty(), c.check == ReleaseCheck::Accepted) << detail.ToUtf8();
    }

    // The installer must have the signed size as well as the signed digest.
    CReleaseStatement otherSize = statement;
    // Same digest, size one larger: this shows the size is compared on its own and not only
    // through the digest.
    otherSize.Size += 1;
    EXPECT_EQ(CheckReleaseInstaller(otherSize, plib::TString(Path("installer.run"))), ReleaseCheck::OtherInstaller);

    // A statement of a version that is no version never matches, not even an offer of 0.0.0.0.
    CReleaseStatement unversioned = statement;
    // "1.2" has only two parts. Against a default-constructed CVersionInfo the result is still
    // OtherVersion.
    unversioned.Version = L"1.2";
    EXPECT_EQ(CheckReleaseOffer(unversioned, plib::TString(L"Corvane Client"), plib::CVersionInfo()), ReleaseCheck::OtherVersion);
}

TEST(ReleaseCheckText, EveryRefusalHasASentenceOfItsOwn)
{
    std::set<std::string> sentences;
    // All eight refusals are listed, including LargerThanSigned, which none of the cases above
    // produce. Inserting into the set fails on a repeated sentence, so two refusals sharing text
    // makes the test fail.
    const ReleaseCheck refusals[] = {ReleaseCheck::NoKey,        ReleaseCheck::NoSignature,  ReleaseCheck::Unreadable,
                                     ReleaseCheck::NotTheMakers, ReleaseCheck::OtherProgram, ReleaseCheck::OtherVersion,
                                     ReleaseCheck::OtherInstaller, ReleaseCheck::LargerThanSigned};
    for (const ReleaseCheck refusal : refusals) {
        const std::string sentence = GetReleaseCheckText(refusal).ToUtf8();
        EXPECT_FALSE(sentence.empty());
        EXPECT_TRUE(sentences.insert(sentence).second) << sentence;
    }
    // Accepted has no sentence, which matches the rule in the earlier tests that detail is empty
    // exactly when the check is accepted.
    EXPECT_TRUE(GetReleaseCheckText(ReleaseCheck::Accepted).IsEmpty());
}

// The signature file lies at the installer's path with ".sig" added; a query or a fragment stays
// where it was.
TEST(ReleaseSignatureUrl, AddsSigToTheInstallersPath)
{
    // In the last case ".sig" goes after the path "/get", not after the "a.run" inside the query.
    // The path is found by position in the URL, not by file name.
    const struct {
        const char* link;
        const char* url;
    } cases[] = {
        {"https://dl.example/a.run", "https://dl.example/a.run.sig"},
        {"https://dl.example/a.run?p=x", "https://dl.example/a.run.sig?p=x"},
        {"https://dl.example/a.run#top", "https://dl.example/a.run.sig#top"},
        {"https://dl.example/a.run?p=x#top", "https://dl.example/a.run.sig?p=x#top"},
        {"https://dl.example/get?file=a.run&sig=1", "https://dl.example/get.sig?file=a.run&sig=1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetReleaseSignatureUrl(plib::TString(c.link)).ToUtf8(), c.url) << c.link;
}

// An empty file is included, so a file with no bytes still yields a digest. That differs from the
// missing file below, which yields an empty string.
TEST(FileSha256, IsTheDigestOfTheWholeFile)
{
    testsupport::CTempDir dir("corvane-sha256");
    const struct {
        const char* content;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& c : cases) {
        dir.WriteFile("file", c.content);
        EXPECT_EQ(ComputeFileSha256(plib::TString((dir.Path() / "file").string())), c.digest) << c.content;
    }
    // A file that cannot be read gives an empty string rather than a digest, which no real digest
    // can equal.
    EXPECT_EQ(ComputeFileSha256(plib::TString((dir.Path() / "absent").string())), "");
}

TEST(UpdateKeyPath, IsTheKeyFileBesideTheRunningProgram)
{
    // On Linux, /proc/self/exe is a link to the running executable, so its folder is where the key
    // is expected.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(GetUpdateKeyPath().ToUtf8(), (self.parent_path() / "update-key.pem").string());
}

#ifdef CORVANE_CONFIGURED_UPDATE_KEY
// This test is compiled only when the build defines the path of the key it configured.
TEST(ReleaseKey, TheBuildPlacesTheReleaseKeyBesideTheUpdater)
{
    // The build's programs, this test among them, lie in one folder with the key beside them.
    EXPECT_EQ(testsupport::ReadWholeFile(GetUpdateKeyPath().ToUtf8()), testsupport::ReadWholeFile(CORVANE_CONFIGURED_UPDATE_KEY));
    plib::TString detail;
    // The placed file must also pass CheckUpdateKey, not just have the same bytes as the
    // configured key.
    EXPECT_EQ(CheckUpdateKey(GetUpdateKeyPath(), &detail), ReleaseCheck::Accepted) << detail.ToUtf8();
}
#endif

}  // namespace
