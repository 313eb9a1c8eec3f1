// What the installation tests share: a throw-away maker's key, signed fake installers and feeds.
//
// A fake installer is a shell script. It appends one line to its log, "installer <file name>"
// followed by each argument in brackets, sleeps for a while, then puts a copy of a newer stamped
// program over each program it updates in the folder its "/DIR=" argument names (copied beside it,
// then renamed, as a running program's file cannot be written), and appends "installer done".
#pragma once

#include "http_fixture.h"
#include "release_maker.h"
#include "support/peers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace updatertest {

struct SFakeInstaller {
    std::string log;                      // the file the script appends to
    std::string newProgram;               // the stamped program it installs
    std::vector<std::string> updates;     // file names in /DIR that it replaces
    int sleepSeconds = 0;
};

// Writes the fake installer script to `path` (not executable: the updater makes it so).
inline void WriteFakeInstaller(const std::filesystem::path& path, const SFakeInstaller& installer)
{
    std::string script = "#!/bin/sh\n"
                         "log='" + installer.log + "'\n"
                         "{ printf 'installer %s' \"${0##*/}\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; } >> \"$log\"\n"
                         "sleep " + std::to_string(installer.sleepSeconds) + "\n"
                         "dir=\n"
                         "for a in \"$@\"; do case \"$a\" in /DIR=*) dir=${a#/DIR=};; esac; done\n";
    for (const std::string& name : installer.updates)
        script += "cp '" + installer.newProgram + "' \"${dir}" + name + ".new\" && mv -f \"${dir}" + name + ".new\" \"${dir}" + name + "\"\n";
    script += "echo 'installer done' >> \"$log\"\n";
    testsupport::WriteWholeFile(path, script);
    ::chmod(path.c_str(), 0600);
}

struct SFeedItem {
    std::string version;
    std::string link;
    std::string description;
};

inline std::string MakeFeedText(const std::string& title, const std::vector<SFeedItem>& items)
{
    std::string text = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>" + title + "</title>";
    for (const SFeedItem& item : items)
        text += "<item><title>Release</title><link>" + item.link + "</link><version>" + item.version + "</version><description>"
                + item.description + "</description></item>";
    return text + "</channel></rss>";
}

// The lines of a text file.
inline std::vector<std::string> ReadLines(const std::filesystem::path& path)
{
    std::vector<std::string> lines;
    const std::string text = testsupport::ReadWholeFile(path);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The scene of an installation test in folder `root`: a maker's key, installed programs (copies of
// the old stamped channel program, each in a folder of its own), signed fake installers served by
// the fixture server, and the log that programs and installers write to.
class CUpdateScene {
public:
    CUpdateScene(std::filesystem::path root, CHttpFixtureServer& server)
        : m_Root(std::move(root)), m_Server(server), m_Maker(m_Root / "maker")
    {
    }

    const CUpdateMaker& Maker() const { return m_Maker; }
    std::filesystem::path Log() const { return m_Root / "events.log"; }

    std::filesystem::path InstallProgram(const std::string& name) const
    {
        const std::filesystem::path exe = m_Root / ("programs-" + name) / name;
        std::filesystem::create_directories(exe.parent_path());
        std::filesystem::copy_file(CORVANE_CHANNEL_PROGRAM, exe, std::filesystem::copy_options::overwrite_existing);
        return exe;
    }

    // An installer that puts the new stamped program over the named programs.
    SFakeInstaller Installer(std::vector<std::string> updates, int sleepSeconds = 0) const
    {
        return {Log().string(), CORVANE_STAMPED_1_2_0_0, std::move(updates), sleepSeconds};
    }

    // Serves the installer as `path` + `file` (the server's /static/, /slow/, /stall/, /cut/ or /endless/) with
    // its signature file beside it, signed as release 1.2.0.0 of `program`; returns its link.
    // `padding` bytes are appended after the script's end (for long downloads).
    std::string PublishInstaller(const std::string& file, const SFakeInstaller& installer, const std::string& program,
                                 const std::string& path = "/static/", std::size_t padding = 0) const
    {
        const std::filesystem::path local = m_Root / "served" / file;
        std::filesystem::create_directories(local.parent_path());
        WriteFakeInstaller(local, installer);
        if (padding > 0)
            testsupport::WriteWholeFile(local, testsupport::ReadWholeFile(local) + "exit 0\n" + std::string(padding, '#'));
        const std::string error = m_Maker.SignRelease(local, program, "1.2.0.0");
        EXPECT_EQ(error, "");
        m_Server.PutFile(file, testsupport::ReadWholeFile(local));
        m_Server.PutFile(file + ".sig", testsupport::ReadWholeFile(local.string() + ".sig"));
        return m_Server.HttpUrl(path + file);
    }

    // Serves a feed `file` with one item offering `version` from `link`.
    std::string PublishFeed(const std::string& file, const std::string& title, const std::string& link,
                            const std::string& notes = "Fixes", const std::string& version = "1.2.0.0") const
    {
        m_Server.PutFile(file, MakeFeedText(title, {{version, link, notes}}));
        return m_Server.HttpUrl("/static/" + file);
    }

private:
    std::filesystem::path m_Root;
    CHttpFixtureServer& m_Server;
    CUpdateMaker m_Maker;
};

}  // namespace updatertest
