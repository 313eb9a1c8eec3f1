// A maker of releases for the updater tests: a key pair made by the project's key script
// (tools/release-keygen.sh) and signature files made by its signing script (tools/release-sign.sh),
// as a publisher makes them.
#pragma once

#include "support/peers.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace updatertest {

// The project's release scripts in tools/ (release-keygen.sh, release-sign.sh).
inline std::string ReleaseScript(const std::string& name)
{
    const char* source = std::getenv("CORVANE_SOURCE_DIR");
    return std::string(source && *source ? source : CORVANE_TEST_SOURCE_DIR) + "/tools/" + name;
}

// A maker's key pair in `folder` ("maker.key" and the public "update-key.pem"), made by the
// project's key script, and releases signed with it by the project's signing script.
class CUpdateMaker {
public:
    explicit CUpdateMaker(std::filesystem::path folder) : m_Folder(std::move(folder))
    {
        std::filesystem::create_directories(m_Folder);
        std::string output;
        if (testsupport::RunProgram({"bash", ReleaseScript("release-keygen.sh"), "--no-passphrase", KeyPath(), PublicKeyPath()}, &output) != 0)
            m_Error = "release-keygen.sh could not make a key: " + output;
    }

    bool IsReady() const { return m_Error.empty(); }
    const std::string& Error() const { return m_Error; }
    std::string KeyPath() const { return (m_Folder / "maker.key").string(); }
    std::string PublicKeyPath() const { return (m_Folder / "update-key.pem").string(); }

    // Signs `installer` as release `version` of `program` into `output` (default: beside it, with
    // ".sig" appended). The script's output when it failed, else empty.
    std::string SignRelease(const std::filesystem::path& installer, const std::string& program, const std::string& version,
                            std::filesystem::path output = {}) const
    {
        if (output.empty())
            output = installer.string() + ".sig";
        std::string text;
        const int code = testsupport::RunProgram(
            {"bash", ReleaseScript("release-sign.sh"), KeyPath(), installer.string(), program, version, output.string()}, &text);
        return code == 0 ? std::string() : "release-sign.sh failed: " + text;
    }

private:
    std::filesystem::path m_Folder;
    std::string m_Error;
};

}  // namespace updatertest
