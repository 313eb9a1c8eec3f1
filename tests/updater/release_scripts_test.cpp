// The release scripts as a publisher runs them from the README, in a home folder of the test's own:
// the key script on a fresh machine, its refusal to write a private key into a checkout, and a
// release signed with the signing script that the updater's checks accept.
#include "updater/update_signature.h"

#include "release_maker.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;
using updatertest::ReleaseScript;

unsigned Mode(const fs::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 01000;
}

class ReleaseScripts : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(Home());
        m_Env.Set("HOME", Home().string());
    }

    fs::path Home() const { return m_Dir.Path() / "home"; }

    // Runs a command line through the shell, so that "~" means the test's home as in the README.
    static int Shell(const std::string& command, std::string* output)
    {
        return testsupport::RunProgram({"bash", "-c", command}, output);
    }

    static std::string Quoted(const std::string& text) { return "'" + text + "'"; }

    testsupport::CTempDir m_Dir{"corvane-release-scripts"};
    testsupport::CScopedEnv m_Env;
};

// The README's steps on a machine where ~/keys does not exist yet: the key script makes the folder
// for the private key (0700) and the key (0600); a release signed with it names the installer's
// size and digest, and the updater accepts it for its program and version.
TEST_F(ReleaseScripts, AFreshHomeGetsAPrivateKeyFolderAndItsSignedReleaseIsAccepted)
{
    ASSERT_FALSE(fs::exists(Home() / "keys"));
    const fs::path publicKey = m_Dir.Path() / "checkout" / "release-key.pem";
    fs::create_directories(publicKey.parent_path());
    std::string output;
    ASSERT_EQ(Shell("bash " + Quoted(ReleaseScript("release-keygen.sh")) + " --no-passphrase ~/keys/corvane-release.key "
                        + Quoted(publicKey.string()),
                    &output),
              0)
        << output;
    EXPECT_EQ(Mode(Home() / "keys"), 0700u);
    EXPECT_EQ(Mode(Home() / "keys" / "corvane-release.key"), 0600u);
    EXPECT_EQ(Mode(publicKey), 0644u);

    const fs::path installer = m_Dir.WriteFile("release/corvane-1.2.0.0.run", "#!/bin/sh\necho installed\n" + std::string(70000, '#'));
    ASSERT_EQ(Shell("cd " + Quoted(installer.parent_path().string()) + " && bash " + Quoted(ReleaseScript("release-sign.sh"))
                        + " ~/keys/corvane-release.key corvane-1.2.0.0.run 'Corvane Client' 1.2.0.0",
                    &output),
              0)
        << output;

    CReleaseStatement statement;
    plib::TString detail;
    ASSERT_EQ(ReadReleaseSignature(plib::TString(installer.string() + ".sig"), plib::TString(publicKey.string()), statement, &detail),
              ReleaseCheck::Accepted)
        << detail.ToUtf8();
    EXPECT_EQ(statement.Size, fs::file_size(installer));
    EXPECT_EQ(CheckReleaseOffer(statement, L"Corvane Client", plib::CVersionInfo(1, 2, 0, 0), &detail), ReleaseCheck::Accepted)
        << detail.ToUtf8();
    EXPECT_EQ(CheckReleaseInstaller(statement, plib::TString(installer.string()), &detail), ReleaseCheck::Accepted) << detail.ToUtf8();
}

struct SCheckoutCase {
    const char* name;
    std::function<void(const fs::path& root)> make;  // the folders around the key's path
    const char* key;                                 // the private key's path below the root
    const char* refusal;                             // what the refusal says; nullptr when the key is made
};

// A private key is never written into a checkout: a folder with a ".git" folder (a clone) or a
// ".git" file (a linked worktree, a submodule) in it or above it, also through a symbolic link and
// also when the key's own folder does not exist yet. A key path that is a symbolic link is refused
// even when it points at nothing (openssl would write through it), and so is such a public key path.
// The check does not ask git: here the only git on the PATH knows of no repository at all. A
// refusal writes nothing and makes no folder.
TEST_F(ReleaseScripts, APrivateKeyPathInsideACheckoutIsRefusedWithoutGit)
{
    const fs::path stubs = m_Dir.Path() / "stubs";
    m_Dir.WriteFile("stubs/git", "#!/bin/sh\necho 'fatal: not a git repository' >&2\nexit 128\n");
    fs::permissions(stubs / "git", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    m_Env.Set("PATH", stubs.string() + ":" + (path ? path : "/usr/bin:/bin"));

    const SCheckoutCase cases[] = {
        {"a clone two folders up, the key's folder not made yet", [](const fs::path& root) { fs::create_directories(root / "clone" / ".git"); },
         "clone/secrets/keys/release.key", "inside a git checkout"},
        {"the top of a clone", [](const fs::path& root) { fs::create_directories(root / "clone" / ".git"); }, "clone/release.key", "inside a git checkout"},
        {"a linked worktree's .git file",
         [](const fs::path& root) {
             fs::create_directories(root / "worktree");
             testsupport::WriteWholeFile(root / "worktree" / ".git", "gitdir: /elsewhere/.git/worktrees/w\n");
         },
         "worktree/keys/release.key", "inside a git checkout"},
        {"a symbolic link into a clone",
         [](const fs::path& root) {
             fs::create_directories(root / "clone" / ".git");
             fs::create_directories(root / "clone" / "keys");
             fs::create_directory_symlink(root / "clone" / "keys", root / "shortcut");
         },
         "shortcut/release.key", "inside a git checkout"},
        {"a dangling link into a clone",
         [](const fs::path& root) {
             fs::create_directories(root / "clone" / ".git");
             fs::create_directories(root / "keys");
             fs::create_symlink(root / "clone" / "release.key", root / "keys" / "release.key");
         },
         "keys/release.key", "is a symbolic link"},
        {"a dangling link outside any checkout",
         [](const fs::path& root) {
             fs::create_directories(root / "elsewhere");
             fs::create_directories(root / "keys");
             fs::create_symlink(root / "elsewhere" / "release.key", root / "keys" / "release.key");
         },
         "keys/release.key", "is a symbolic link"},
        {"a dangling link as the public key",
         [](const fs::path& root) {
             fs::create_directories(root / "clone" / ".git");
             fs::create_symlink(root / "clone" / "release-key.pem", root / "release-key.pem");
         },
         "keys/release.key", "is a symbolic link"},
        {"a folder beside a clone", [](const fs::path& root) { fs::create_directories(root / "clone" / ".git"); }, "keys/release.key",
         nullptr},
    };
    int round = 0;
    for (const SCheckoutCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = m_Dir.Path() / ("case" + std::to_string(++round));
        fs::create_directories(root);
        c.make(root);
        const fs::path key = root / c.key;
        const fs::path publicKey = root / "release-key.pem";
        const bool folderExisted = fs::exists(key.parent_path());

        std::string output;
        const int code = testsupport::RunProgram(
            {"bash", ReleaseScript("release-keygen.sh"), "--no-passphrase", key.string(), publicKey.string()}, &output);
        if (c.refusal) {
            EXPECT_NE(code, 0) << output;
            EXPECT_NE(output.find(c.refusal), std::string::npos) << output;
            EXPECT_FALSE(fs::exists(key));
            EXPECT_FALSE(fs::exists(publicKey));
            EXPECT_EQ(fs::exists(key.parent_path()), folderExisted) << "the refused key's folder was made";
        } else {
            EXPECT_EQ(code, 0) << output;
            EXPECT_EQ(Mode(key), 0600u);
            EXPECT_EQ(Mode(key.parent_path()), 0700u);
        }
    }
}

}  // namespace
