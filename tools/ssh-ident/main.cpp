// corvane-sshident: connects to an SSH server with the SSH library's connecting socket (directly or
// through a SOCKS4, SOCKS5 or HTTP CONNECT proxy) and prints the server's identification line.
//
//   corvane-sshident HOST [PORT] [--proxy socks4|socks5|http PROXYHOST:PORT] [--user NAME]
//                    [--password-env VARIABLE] [--resolve-locally] [--timeout SECONDS]
//
// The proxy password is read from the named environment variable, never from the command line.
// Exit status: 0 with the line printed; 1 when the connection failed (the error on stderr); 2 for bad
// arguments; 3 when no identification line came in time.
#include "platform/broken_pipe.h"
#include "sshlib/connecting_socket.h"

#include <cryptopp/filters.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Prints the synopsis to stderr and returns 2, the bad-arguments exit status, so a caller can
// write return Usage().
int Usage()
{
    std::fprintf(stderr,
                 "usage: corvane-sshident HOST [PORT] [--proxy socks4|socks5|http PROXYHOST:PORT] [--user NAME]\n"
                 "                        [--password-env VARIABLE] [--resolve-locally] [--timeout SECONDS]\n");
    return 2;
}

// Splits at the last colon, so "[::1]:1080" gives host "[::1]", brackets kept. It is refused when
// there is no colon, the colon comes first (empty host), or the port is empty, has trailing
// characters, is 0 or is above 65535.
bool SplitHostPort(const std::string& text, std::string& host, unsigned& port)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    host = text.substr(0, colon);
    char* end = nullptr;
    unsigned long p = std::strtoul(text.c_str() + colon + 1, &end, 10);
    // strtoul stops at the first non-digit, so a non-zero *end means trailing text. Empty port
    // text gives p == 0.
    if (*end || p == 0 || p > 65535)
        return false;
    port = unsigned(p);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    IgnoreBrokenPipeSignal();
    std::string host, proxyKind, proxyHost, user, passwordEnv;
    // The 40-second timeout bounds only the wait for the identification line; the connect loop
    // below has no deadline.
    unsigned port = 22, proxyPort = 0;
    bool resolveLocally = false;
    int timeoutSeconds = 40;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // next() advances i past the value it returns, so the loop's ++i moves on to the next
        // argument; it returns nullptr when the value is missing.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--proxy") {
            const char* kind = next();
            const char* where = next();
            if (!kind || !where || !SplitHostPort(where, proxyHost, proxyPort))
                return Usage();
            proxyKind = kind;
        } else if (a == "--user") {
            const char* v = next();
            if (!v)
                return Usage();
            user = v;
        } else if (a == "--password-env") {
            const char* v = next();
            if (!v)
                return Usage();
            passwordEnv = v;
        } else if (a == "--resolve-locally") {
            resolveLocally = true;
        } else if (a == "--timeout") {
            const char* v = next();
            // atoi gives 0 for non-numeric text, which is refused. Trailing text is ignored, so
            // "5s" counts as 5.
            if (!v || std::atoi(v) <= 0)
                return Usage();
            timeoutSeconds = std::atoi(v);
        } else if (host.empty() && a[0] != '-') {
            host = a;
        } else if (!host.empty() && a[0] != '-') {
            port = unsigned(std::strtoul(a.c_str(), nullptr, 10));
            if (port == 0 || port > 65535)
                return Usage();
        } else {
            return Usage();
        }
    }
    if (host.empty())
        return Usage();

    ConnectingSocket connection;
    SshNetAddress target;
    target.Set(host, port);
    connection.SetTarget(target);
    connection.SetResolveTargetLocally(resolveLocally);
    ProcessKeyCryptBlock password;
    if (!proxyKind.empty()) {
        // The kind is checked only here, after all arguments are read. The user name and password
        // reach the connection only through SetProxy, so --user without --proxy has no effect.
        int type = proxyKind == "socks4" ? ConnectingSocket::PROXY_SOCKS4
                   : proxyKind == "socks5" ? ConnectingSocket::PROXY_SOCKS5
                   : proxyKind == "http"   ? ConnectingSocket::PROXY_HTTP
                                           : -1;
        if (type < 0)
            return Usage();
        SshNetAddress proxy;
        proxy.Set(proxyHost, proxyPort);
        // This stays null without --password-env, and then the proxy gets no password.
        CryptBlock* block = nullptr;
        if (!passwordEnv.empty()) {
            const char* secret = std::getenv(passwordEnv.c_str());
            DiagnosticLog log;
            NoCrtRandom::Initialize();
            // An unset variable or a password that is not accepted ends with status 2, the same as
            // a bad argument.
            if (!secret || !password.SetCryptFromPlain(reinterpret_cast<const unsigned char*>(secret), std::strlen(secret), log)) {
                std::fprintf(stderr, "corvane-sshident: no usable password in %s\n", passwordEnv.c_str());
                return 2;
            }
            block = &password;
        }
        connection.SetProxy(type, proxy, user, block);
    }

    CryptoPP::WaitObjectContainer waits;
    // true means the attempt finished at once. Otherwise this waits up to a second on the socket's
    // wait objects and advances until it does. Finishing is not success: the state is checked
    // below.
    bool done = connection.StartConnect();
    while (!done) {
        waits.Clear();
        connection.GetWaitObjects(waits, CryptoPP::CallStack("corvane-sshident - connecting", nullptr));
        waits.Wait(1000);
        done = connection.AdvanceConnect();
    }
    if (connection.GetState() != ConnectingSocket::CS_CONNECTED) {
        std::fprintf(stderr, "corvane-sshident: %s (error %d, %s)\n", connection.GetErrorDesc().c_str(),
                     connection.GetErrorCode(), connection.GetErrorOperation().c_str());
        return 1;
    }

    // Read lines until the identification line ("SSH-"); servers may send other lines before it.
    std::string line;
    // The deadline starts after the connection is made, so the timeout covers reading only. It is
    // checked between rounds, so the wait can overrun by about a second.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    CryptoPP::SocketSource& source = connection.GetSource();
    try {
        while (std::chrono::steady_clock::now() < deadline) {
            CryptoPP::byte b;
            // The line is built byte by byte across pumps. At '\n' a trailing CR is dropped, and
            // lines not starting "SSH-" are discarded: "SSH-2.0-x\r\n" prints "SSH-2.0-x".
            while (source.Get(b)) {
                if (b == '\n') {
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    if (line.compare(0, 4, "SSH-") == 0) {
                        std::printf("%s\n", line.c_str());
                        return 0;
                    }
                    line.clear();
                } else if (line.size() < 8192) {
                    line.push_back(char(b));
                }
            }
            // An exhausted source means no more data will come, so this gives up with status 3.
            if (source.SourceExhausted())
                break;
            waits.Clear();
            connection.GetWaitObjects(waits, CryptoPP::CallStack("corvane-sshident - reading", nullptr));
            waits.Wait(1000);
            // Up to 0x4000 (16384) bytes are pumped into the source with a time limit of 0, after
            // the one-second wait above.
            CryptoPP::lword n = 0x4000;
            source.GeneralPump2(n, true, 0);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-sshident: %s\n", e.what());
        return 1;
    }
    // This is reached when the deadline passes or the source is exhausted before any "SSH-" line.
    std::fprintf(stderr, "corvane-sshident: no identification line received\n");
    return 3;
}
