// The client program's event loop under load, measured from outside, run on demand. Starts Xvfb, a
// throw-away sshd and ProFTPD on 127.0.0.1 and the client program (its own copy, HOME and XDG
// folders) on that display, and pings the program's window every 20 ms with _NET_WM_PING: Qt
// answers the ping on the GUI thread, so the time to the answer is how late the event loop is.
// Two phases, each in a program of its own, round by round:
//
// - listing: a connection pane opened by a URL handed to the running program lists a folder of
//   ENTRIES files over SFTP; the phase ends when the pane shows the folder's last file (the
//   program's test download hook names it in the application log);
// - transfers: five files of a folder download at once from ProFTPD (throttled to 4 MB/s each);
//   the phase ends when all five are complete on disk.
//
// For each phase: the time, the pings sent and the lateness p50, p99 and worst (a ping that never
// got its answer counts from its sending to the end of the phase), and the goal (worst < 100 ms),
// met or MISSED; the exit code is 1 when one is missed.
//
//   corvane_bench_gui_lateness [ENTRIES] [--rounds N]     (default 100000 entries, 3 rounds)
//
// Needs root (the servers and their test accounts), /run/sshd, Xvfb (tools/setup.sh --test) and a build
// with the test hooks (the default).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "../tests/panes/filepane/xvfb_display.h"
#include "base/message_channel.h"
#include "base/process.h"
#include "bench/bench_support.h"
#include "platform/broken_pipe.h"
#include "support/peers.h"
#include "support/server_records.h"
#include "support/stand_in.h"
#include "support/temp_dir.h"
#include "transfer/options.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kGoalWorstMs = 100;
constexpr int kPingIntervalMs = 20;
constexpr int kTransferFiles = 5;
constexpr int kTransferMegabytes = 24;

double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class Predicate>
bool WaitFor(Predicate done, int ms)
{
    const auto start = Clock::now();
    while (!done()) {
        if (MsSince(start) > ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Pings the top-level windows of one process every 20 ms and keeps the time to each answer.
class CPinger {
public:
    CPinger(const std::string& display, pid_t pid) : m_Pid(pid)
    {
        m_Connection = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(m_Connection))
            return;
        m_Root = xcb_setup_roots_iterator(xcb_get_setup(m_Connection)).data->root;
        m_Protocols = Atom("WM_PROTOCOLS");
        m_Ping = Atom("_NET_WM_PING");
        m_PidAtom = Atom("_NET_WM_PID");
        // Qt sends its answer to the root window for the structure-notify (and substructure-
        // redirect) listeners.
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_Connection, m_Root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_Connection);
    }
    ~CPinger()
    {
        Stop();
        if (m_Connection)
            xcb_disconnect(m_Connection);
    }

    // True once a window of the process that takes pings is known.
    bool FindWindow()
    {
        m_Window = 0;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(m_Connection, xcb_query_tree(m_Connection, m_Root), nullptr);
        if (!tree)
            return false;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        std::uint32_t bestArea = 0;
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            const xcb_window_t window = children[i];
            if (PidOf(window) != static_cast<std::uint32_t>(m_Pid) || !TakesPing(window))
                continue;
            xcb_get_window_attributes_reply_t* attributes =
                xcb_get_window_attributes_reply(m_Connection, xcb_get_window_attributes(m_Connection, window), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(m_Connection, xcb_get_geometry(m_Connection, window), nullptr);
            const std::uint32_t area = geometry ? static_cast<std::uint32_t>(geometry->width) * geometry->height : 0;
            std::free(geometry);
            if (viewable && area > bestArea) {
                bestArea = area;
                m_Window = window;
            }
        }
        std::free(tree);
        return m_Window != 0;
    }

    // Pings until Stop; the lateness of each ping is kept.
    void Start()
    {
        m_Running = true;
        m_Thread = std::thread([this] { Run(); });
    }
    // Stops pinging; a ping still unanswered counts from its sending until now.
    std::vector<double> Stop()
    {
        if (m_Running.exchange(false) && m_Thread.joinable())
            m_Thread.join();
        std::vector<double> lateness = m_Lateness;
        const auto now = Clock::now();
        for (const auto& [stamp, sent] : m_Outstanding)
            lateness.push_back(std::chrono::duration<double, std::milli>(now - sent).count());
        m_Outstanding.clear();
        m_Lateness.clear();
        return lateness;
    }
    bool Ok() const { return m_Connection && !xcb_connection_has_error(m_Connection); }

private:
    xcb_atom_t Atom(const char* name)
    {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            m_Connection, xcb_intern_atom(m_Connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return atom;
    }
    std::uint32_t PidOf(xcb_window_t window)
    {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            m_Connection, xcb_get_property(m_Connection, 0, window, m_PidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        std::uint32_t pid = 0;
        if (reply && xcb_get_property_value_length(reply) >= 4)
            std::memcpy(&pid, xcb_get_property_value(reply), 4);
        std::free(reply);
        return pid;
    }
    bool TakesPing(xcb_window_t window)
    {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            m_Connection, xcb_get_property(m_Connection, 0, window, m_Protocols, XCB_ATOM_ATOM, 0, 32), nullptr);
        bool found = false;
        if (reply) {
            const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
            const int count = xcb_get_property_value_length(reply) / 4;
            found = std::find(atoms, atoms + count, m_Ping) != atoms + count;
        }
        std::free(reply);
        return found;
    }
    void SendPing(std::uint32_t stamp)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = m_Window;
        event.type = m_Protocols;
        event.data.data32[0] = m_Ping;
        event.data.data32[1] = stamp;
        event.data.data32[2] = m_Window;
        xcb_send_event(m_Connection, 0, m_Window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(m_Connection);
    }
    void Run()
    {
        std::uint32_t stamp = 1;
        auto next = Clock::now();
        auto nextLook = Clock::now();
        const int fd = xcb_get_file_descriptor(m_Connection);
        while (m_Running) {
            // The window pinged is the largest one shown (the splash goes, the main window comes);
            // pings sent to a window that went are not the event loop's lateness.
            if (Clock::now() >= nextLook) {
                const xcb_window_t before = m_Window;
                if (FindWindow() && m_Window != before)
                    m_Outstanding.clear();
                if (!m_Window)
                    m_Window = before;
                nextLook = Clock::now() + std::chrono::milliseconds(250);
            }
            if (Clock::now() >= next) {
                m_Outstanding[stamp] = Clock::now();
                SendPing(stamp++);
                next += std::chrono::milliseconds(kPingIntervalMs);
            }
            const int wait = std::max(0, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count()));
            pollfd readable{fd, POLLIN, 0};
            ::poll(&readable, 1, wait);
            while (xcb_generic_event_t* event = xcb_poll_for_event(m_Connection)) {
                if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
                    const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                    if (message->data.data32[0] == m_Ping) {
                        auto found = m_Outstanding.find(message->data.data32[1]);
                        if (found != m_Outstanding.end()) {
                            m_Lateness.push_back(std::chrono::duration<double, std::milli>(Clock::now() - found->second).count());
                            m_Outstanding.erase(found);
                        }
                    }
                }
                std::free(event);
            }
        }
    }

    pid_t m_Pid;
    xcb_connection_t* m_Connection = nullptr;
    xcb_window_t m_Root = 0, m_Window = 0;
    xcb_atom_t m_Protocols = 0, m_Ping = 0, m_PidAtom = 0;
    std::atomic<bool> m_Running{false};
    std::thread m_Thread;
    std::map<std::uint32_t, Clock::time_point> m_Outstanding;
    std::vector<double> m_Lateness;
};

struct SPhase {
    double seconds = 0;
    std::size_t pings = 0;
    double p50 = 0, p99 = 0, worst = 0;
    bool ended = false;
};

double Percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[index];
}

// One user's world for the program: its own copy, HOME and XDG folders, the data folder prepared.
class CProgramHome {
public:
    CProgramHome()
    {
        m_Program = m_Dir.Path() / "bin" / "CorvaneClient";
        fs::create_directories(m_Program.parent_path());
        fs::copy_file(fs::path(CORVANE_BINARY_DIR) / "bin" / "CorvaneClient", m_Program);
        testsupport::MarkTestCopy(m_Program.parent_path());   // its test hooks act
        fs::create_directories(DataFolder());
        fs::create_directories(m_Dir.Path() / "run");
        ::chmod((m_Dir.Path() / "run").c_str(), 0700);
        std::ofstream(DataFolder() / "DefaultHandler.xml") << "<Root><DefaultHandler>0</DefaultHandler></Root>";
        std::ofstream(m_Dir.Path() / "answers.txt") << "task|Close all active connections=6\n";
    }
    fs::path DataFolder() const { return m_Dir.Path() / "home" / ".config" / "Corvane" / "Client"; }
    fs::path Downloads() const { return m_Dir.Path() / "downloads"; }

    // The program started on `display` with the test download hook set to `download`.
    std::unique_ptr<plib::CProcess> Start(const std::string& display, const std::string& download)
    {
        ::setenv("HOME", (m_Dir.Path() / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_Dir.Path() / "home/.config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (m_Dir.Path() / "home/.local/share").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (m_Dir.Path() / "run").c_str(), 1);
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("CORVANE_TEST_ANSWERS", (m_Dir.Path() / "answers.txt").c_str(), 1);
        ::setenv("CORVANE_TEST_DOWNLOAD", download.c_str(), 1);
        return std::make_unique<plib::CProcess>(std::vector<plib::TString>{plib::TString::FromUtf8(m_Program.string())});
    }
    fs::path SocketOf(pid_t pid) const { return m_Dir.Path() / "run" / "corvane" / ("CorvaneClient." + std::to_string(pid) + ".sock"); }
    std::string Logs() const
    {
        std::string all;
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(DataFolder() / "Logs", error))
            if (entry.is_regular_file()) {
                std::ifstream in(entry.path());
                all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        return all;
    }
    plib::ChannelReply Send(pid_t pid, plib::ChannelVerb verb, const std::vector<std::string>& fields = {}) const
    {
        plib::CChannelMessage message;
        message.Verb = verb;
        for (const std::string& field : fields)
            message.Fields.push_back(plib::TString::FromUtf8(field));
        return plib::SendChannelMessageTo(plib::TString::FromUtf8(SocketOf(pid).string()), message, 10000);
    }

private:
    testsupport::CTempDir m_Dir{"corvane-bench-lateness"};
    fs::path m_Program;
};

// One phase: the program started with `download`, the URL handed to it, pinged until `ended`.
SPhase RunPhase(const std::string& display, CProgramHome& home, const std::string& download, const std::string& url,
                const std::function<bool()>& ended)
{
    SPhase phase;
    std::unique_ptr<plib::CProcess> program = home.Start(display, download);
    const pid_t pid = static_cast<pid_t>(program->GetProcessId());
    auto stop = [&] {
        if (program->GetExitCode() == STILL_ACTIVE) {
            home.Send(pid, plib::ChannelVerb::Close);
            if (!program->WaitForExit(30000))
                ::kill(pid, SIGKILL);
        }
    };
    if (!WaitFor([&] { return fs::exists(home.SocketOf(pid)) && home.Send(pid, plib::ChannelVerb::Ping) == plib::ChannelReply::Ok; },
                 30000)) {
        std::fprintf(stderr, "the program did not start listening\n%s\n", home.Logs().c_str());
        stop();
        return phase;
    }
    CPinger pinger(display, pid);
    if (!pinger.Ok() || !WaitFor([&] { return pinger.FindWindow(); }, 30000)) {
        std::fprintf(stderr, "no window of the program takes pings\n");
        stop();
        return phase;
    }
    pinger.Start();
    const auto start = Clock::now();
    if (home.Send(pid, plib::ChannelVerb::Open, {url}) != plib::ChannelReply::Ok)
        std::fprintf(stderr, "the program refused the URL\n");
    phase.ended = WaitFor(ended, 600000);
    phase.seconds = MsSince(start) / 1000;
    const std::vector<double> lateness = pinger.Stop();
    phase.pings = lateness.size();
    phase.p50 = Percentile(lateness, 0.50);
    phase.p99 = Percentile(lateness, 0.99);
    phase.worst = lateness.empty() ? 0 : *std::max_element(lateness.begin(), lateness.end());
    if (!phase.ended)
        std::fprintf(stderr, "the phase did not end\n%s\n", home.Logs().c_str());
    stop();
    return phase;
}

} // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    int entries = 100000;
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::atoi(argv[++i]);
        else
            entries = std::atoi(argv[i]);
    }

    panetest::CXvfbDisplay xvfb;
    if (xvfb.m_Display.empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    testsupport::CSshdServer sshd;
    if (!sshd.Start()) {
        std::fprintf(stderr, "sshd: %s\n", sshd.Error().c_str());
        return 1;
    }
    const fs::path big = sshd.HomeDir() / "big";
    fs::create_directories(big);
    for (int i = 0; i < entries; ++i)
        std::ofstream(big / ("f" + std::to_string(i)));
    testsupport::SProftpdOptions options;
    options.serverLines = {"TransferRate RETR 4096:0"};
    testsupport::CProftpdServer proftpd;
    if (!proftpd.Start(options)) {
        std::fprintf(stderr, "proftpd: %s\n", proftpd.Error().c_str());
        return 1;
    }
    for (int i = 0; i < kTransferFiles; ++i)
        proftpd.PutFile("five/file" + std::to_string(i), std::string(static_cast<std::size_t>(kTransferMegabytes) << 20, 'x'));

    const std::string last = "f" + std::to_string(entries - 1);
    const std::string sftpUrl = "sftp://" + sshd.User().name + ":" + sshd.User().password + "@127.0.0.1:" +
                                std::to_string(sshd.Port()) + big.string() + "/";
    const std::string ftpUrl = "ftp://" + testsupport::CProftpdServer::Alice().name + ":" +
                               testsupport::CProftpdServer::Alice().password + "@127.0.0.1:" +
                               std::to_string(proftpd.FtpPort()) + "/";

    std::vector<SPhase> listings, transfers;
    for (int round = 0; round < rounds; ++round) {
        CProgramHome home;
        testsupport::WriteKnownHosts(sshd, (home.DataFolder() / "known_hosts").string());
        // Five at once.
        TransferOptions limits;
        limits.SimultaneousTransferLimit = kTransferFiles;
        limits.SimultaneousTransferLimitPerServer = kTransferFiles;
        SaveTransferOptions(limits, plib::TString::FromUtf8((home.DataFolder() / "TransferOptions.xml").string()));
        fs::create_directories(home.Downloads());
        const std::string downloads = home.Downloads().string() + "/";

        SPhase listing = RunPhase(xvfb.m_Display, home, last + "|" + downloads + "|none", sftpUrl, [&] {
            return home.Logs().find("Test download: downloading " + big.string() + "/" + last) != std::string::npos;
        });
        std::printf("round %d listing %d entries: %.2f s, %zu pings, lateness p50 %.1f ms, p99 %.1f ms, worst %.1f ms%s\n",
                    round + 1, entries, listing.seconds, listing.pings, listing.p50, listing.p99, listing.worst,
                    listing.ended ? "" : " (did not end)");
        std::fflush(stdout);
        listings.push_back(listing);

        fs::remove_all(home.Downloads() / "five");
        SPhase transfer = RunPhase(xvfb.m_Display, home, "five|" + downloads + "|none", ftpUrl, [&] {
            for (int i = 0; i < kTransferFiles; ++i) {
                std::error_code error;
                if (fs::file_size(home.Downloads() / "five" / ("file" + std::to_string(i)), error) !=
                    static_cast<std::uintmax_t>(kTransferMegabytes) << 20)
                    return false;
            }
            return true;
        });
        std::printf("round %d five transfers of %d MB: %.2f s, %zu pings, lateness p50 %.1f ms, p99 %.1f ms, worst %.1f ms%s\n",
                    round + 1, kTransferMegabytes, transfer.seconds, transfer.pings, transfer.p50, transfer.p99,
                    transfer.worst, transfer.ended ? "" : " (did not end)");
        std::fflush(stdout);
        transfers.push_back(transfer);
    }

    bool allMet = true;
    auto goal = [&](const char* what, const std::vector<SPhase>& phases) {
        double worst = 0;
        bool ended = true;
        std::vector<double> p99;
        for (const SPhase& phase : phases) {
            worst = std::max(worst, phase.worst);
            ended = ended && phase.ended;
            p99.push_back(phase.p99);
        }
        const bool met = ended && worst < kGoalWorstMs;
        allMet = allMet && met;
        std::printf("goal: %-36s worst %7.1f ms (median p99 %.1f ms), target < %.0f ms   %s\n", what, worst,
                    bench::Median(p99), kGoalWorstMs, met ? "met" : "MISSED");
    };
    goal("event loop while a folder is listed", listings);
    goal("event loop while five transfers run", transfers);
    return allMet ? 0 : 1;
}
