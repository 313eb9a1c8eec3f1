// A throw-away ProFTPD on 127.0.0.1 with a folder of long names and sizes from bytes to
// gigabytes, for looking at a server pane as a user would: run it, open the URL it prints in
// the client (under Xvfb with its own HOME) and take screenshots. It ends after the given
// seconds (default 600) or on SIGTERM/SIGINT.
#include "platform/broken_pipe.h"
#include "support/peers.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

volatile std::sig_atomic_t g_Stop = 0;

void WriteSparse(const testsupport::CProftpdServer& server, const std::string& name, std::uint64_t size)
{
    const std::filesystem::path path = server.PutFile("listing/" + name, "");
    std::filesystem::resize_file(path, size);
}

} // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
    std::signal(SIGTERM, [](int) { g_Stop = 1; });
    std::signal(SIGINT, [](int) { g_Stop = 1; });
    testsupport::CProftpdServer server;
    if (!server.Start()) {
        std::fprintf(stderr, "ProFTPD did not start: %s\n", server.Error().c_str());
        return 1;
    }
    server.PutFolder("listing/Quarterly reports of the northern region 2019-2026 (final, reviewed)");
    server.PutFolder("listing/archive");
    server.PutFile("listing/readme.txt", "short");
    WriteSparse(server, "Installation media for the workstation image, version 12.4.7 with all updates.iso",
                4617089843ull);
    WriteSparse(server, "customer-database-export-2026-12-15T07-11-56Z-full-with-attachments.tar.gz", 734003200ull);
    WriteSparse(server, "a.bin", 7);
    WriteSparse(server, "Meeting notes - planning of the spring release and the migration of the servers.docx",
                48213ull);
    const testsupport::SPeerUser user = testsupport::CProftpdServer::Alice();
    std::printf("ftp://%s:%s@127.0.0.1:%d/listing/\n", user.name.c_str(), user.password.c_str(), server.FtpPort());
    std::fflush(stdout);
    for (int i = 0; i < seconds * 10 && !g_Stop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.Stop();
    return 0;
}
