/*
 * Starts real ProFTPD and OpenSSH sshd servers for tests, each in a fresh temporary folder on free
 * loopback ports, and provides the process, socket and crypto helpers they use. A server's Start
 * first stops any earlier run, then prepares its folder (users, certificate, host keys,
 * configuration). It then spawns the program in its own process group and waits for its greeting,
 * picking other ports when the program exits early. Host keys are generated once per process and
 * copied into each later server's folder. Stop ends a server's sessions and master while the
 * master stays unreaped, so no pid or group id can be reused before the signals land; the
 * destructors call Stop.
 */
#include "support/peers.h"

#include "support/test_account.h"

#include "platform/broken_pipe.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

// Passed to posix_spawn and posix_spawnp so that every child gets this process's environment.
extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// CSshdServer::Start refuses to run when this path is not executable, and flags the environment as
// missing.
constexpr const char* kSshdBinary = "/usr/sbin/sshd";

// ProFTPD's program as PATH finds it (PATH unset: the usual system folders); empty when it is not
// there, so that a machine, or a test, without it in PATH has no ProFTPD.
std::string FindProftpd()
{
    const char* path = std::getenv("PATH");
    // The fallback list is used only when PATH is unset; a PATH that is set but empty finds
    // nothing.
    std::string folders = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    // The `<=` also visits the entry after the last colon; e.g. "/a::/b" yields "/a", then an
    // empty entry that is skipped, then "/b".
    for (std::size_t start = 0; start <= folders.size();) {
        std::size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        // Relative entries are skipped as well, so a found program always has an absolute path.
        if (!folder.empty() && folder[0] == '/') {
            const std::string candidate = folder + "/proftpd";
            if (::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return std::string();
}

std::string Tail(const std::string& text, size_t maxBytes = 2000)
{
    // E.g. a 2500-byte text with the default limit gives "..." followed by its last 2000 bytes.
    return text.size() <= maxBytes ? text : "..." + text.substr(text.size() - maxBytes);
}

// Starts argv in its own process group with stdin from /dev/null and stdout+stderr appended to `log`.
pid_t SpawnInOwnGroup(const std::vector<std::string>& argv, const fs::path& log)
{
    // The pointers borrow argv's strings, which stay alive for the whole posix_spawn call.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdin reads /dev/null, stdout appends to `log` (created 0600), and stderr duplicates stdout,
    // so both streams land in one file in order.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A process group of 0 makes the child leader of a new group whose id is its pid, which lets
    // the stops signal -pid to reach the whole server.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    // An empty mask and default handling of SIGPIPE, SIGTERM and SIGINT keep the child from
    // inheriting blocked or ignored signals of the test process, so the stops' SIGTERM reaches it.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    pid_t pid = -1;
    // posix_spawn does no PATH search, so argv[0] must be a path; it returns an error number
    // rather than setting errno, and any failure gives -1.
    int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// True when the child has ended (it is left as a zombie so that its pid, and so its process group id,
// cannot be reused before we reap it).
bool HasEnded(pid_t pid)
{
    siginfo_t info{};
    // si_pid is zeroed first so that a return with no ended child reads as 0; WNOWAIT leaves an
    // ended child unreaped.
    info.si_pid = 0;
    // A failing call, such as one for a pid that is no longer our child, counts as ended.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return true;  // not our child any more
    return info.si_pid == pid;
}

bool WaitEnded(pid_t pid, std::chrono::milliseconds timeout)
{
    // Polls HasEnded every 5 ms; false when the child still runs at the deadline, and the child is
    // not reaped either way.
    auto deadline = Clock::now() + timeout;
    while (!HasEnded(pid)) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void Reap(pid_t pid)
{
    int status = 0;
    // Blocks until the child is reaped, retrying only when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool PortIsFree(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return free;
}

// A random block of `count` consecutive free ports in 20000..32767, below the ephemeral range so that
// client sockets never take them meanwhile; 0 when none was found.
int PickFreePortBlock(int count)
{
    // The generator is shared by every call in the process and guarded by the mutex.
    static std::mutex lock;
    static std::mt19937 random{std::random_device{}()};
    std::lock_guard guard(lock);
    // The upper bound keeps the whole block below 32768; e.g. a count of 3 draws bases up to
    // 32764, giving ports 32764..32766 at most.
    std::uniform_int_distribution<int> dist(20000, 32767 - count);
    // Up to 500 random bases are tried; a base is taken only when each of its ports binds.
    for (int attempt = 0; attempt < 500; ++attempt) {
        int base = dist(random);
        bool ok = true;
        for (int p = base; p < base + count && ok; ++p)
            ok = PortIsFree(p);
        if (ok)
            return base;
    }
    return 0;
}

std::string Sha512Crypt(const std::string& password)
{
    // The "$6$" prefix selects SHA-512 crypt; 16 salt characters are drawn from the 64-character
    // alphabet, which rd() % 64 indexes exactly.
    static const char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::random_device rd;
    std::string setting = "$6$";
    for (int i = 0; i < 16; ++i)
        setting += alphabet[rd() % 64];
    // crypt_data is large and must start zeroed before crypt_r's first use, so it is allocated on
    // the heap and cleared.
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* hash = crypt_r(password.c_str(), setting.c_str(), data.get());
    // A null result, or one not starting with '$', counts as failure and gives an empty string.
    return hash != nullptr && hash[0] == '$' ? std::string(hash) : std::string();
}

std::string Base64Encode(const unsigned char* data, size_t length)
{
    // Room for the encoded text plus the NUL that EVP_EncodeBlock writes; e.g. 32 bytes need 4 *
    // 11 + 1 = 45, the call returns 44 and the string is cut to that.
    std::string out(4 * ((length + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(length));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string Base64Decode(const std::string& text)
{
    // EVP_DecodeBlock counts padding as zero bytes, so the trailing '=' are counted and taken off;
    // e.g. a four-character text with one '=' decodes to 3 bytes and keeps 2.
    std::string out(3 * (text.size() / 4) + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return {};
    size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it)
        ++padding;
    out.resize(static_cast<size_t>(n) - std::min<size_t>(padding, static_cast<size_t>(n)));
    return out;
}

// Reads "<algorithm> <base64> [comment]" from key + ".pub" and computes ssh-keygen's SHA256 fingerprint.
bool LoadHostKey(const fs::path& privateKey, SHostKey& key)
{
    std::istringstream in(ReadWholeFile(privateKey.string() + ".pub"));
    // Only the first two fields are read; the comment is ignored, and a missing key field gives
    // false.
    if (!(in >> key.algorithm >> key.publicKeyBase64))
        return false;
    std::string blob = Base64Decode(key.publicKeyBase64);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The fingerprint hashes the decoded key blob; an empty decode or a failed digest gives false.
    if (blob.empty() || !EVP_Digest(blob.data(), blob.size(), digest, &length, EVP_sha256(), nullptr))
        return false;
    std::string b64 = Base64Encode(digest, length);
    // The digest's base64 loses its '=' padding; 32 SHA-256 bytes encode to 44 characters with one
    // '=', so the fingerprint body has 43.
    while (!b64.empty() && b64.back() == '=')
        b64.pop_back();
    key.sha256Fingerprint = "SHA256:" + b64;
    key.privateKeyFile = privateKey;
    return true;
}

// Makes the four host keys in `folder`; false with *error on failure. The keys are generated once per
// process (in parallel) and copied into every later server's folder: key generation is the slow part
// of a server's start.
bool MakeHostKeys(const fs::path& folder, std::vector<SHostKey>& keys, std::string* error)
{
    // The four key kinds and the ssh-keygen options for each; this order is also the order of
    // `keys`.
    static const std::vector<std::pair<std::string, std::string>> kinds = {
        {"ed25519", "-t ed25519"}, {"ecdsa", "-t ecdsa -b 256"}, {"rsa", "-t rsa -b 2048"}, {"dsa", "-t dsa"}};
    static std::mutex lock;
    // Filled by the first call; every later call, for any server, copies from it under the same
    // lock.
    static std::map<std::string, std::pair<std::string, std::string>> cache;  // name -> private, public
    std::lock_guard guard(lock);
    // The first call generates straight into its own folder: one shell runs the four ssh-keygen
    // commands in the background and waits for all, and success is judged by the files, not by the
    // exit status.
    if (cache.empty()) {
        std::string script;
        for (const auto& [name, args] : kinds)
            script += "ssh-keygen -q " + args + " -N '' -C corvane-test -f '" +
                      (folder / ("ssh_host_" + name + "_key")).string() + "' </dev/null & ";
        script += "wait";
        std::string output;
        RunProgram({"/bin/sh", "-c", script}, &output);
        for (const auto& kind : kinds) {
            const fs::path file = folder / ("ssh_host_" + kind.first + "_key");
            std::string priv = ReadWholeFile(file), pub = ReadWholeFile(file.string() + ".pub");
            // Each kind must have left both the private and the .pub file; otherwise the tail of
            // the shell output goes into *error.
            if (priv.empty() || pub.empty()) {
                *error = "ssh-keygen did not make the " + kind.first + " host key: " + Tail(output);
                return false;
            }
            cache[kind.first] = {priv, pub};
        }
    }
    keys.clear();
    for (const auto& kind : kinds) {
        const fs::path file = folder / ("ssh_host_" + kind.first + "_key");
        const auto& [priv, pub] = cache[kind.first];
        // Files that exist are kept, so the folder of the first call keeps the keys it generated.
        if (!fs::exists(file)) {
            WriteWholeFile(file, priv);
            WriteWholeFile(file.string() + ".pub", pub);
        }
        ::chmod(file.c_str(), 0600);
        SHostKey key;
        // Each key is read back from its .pub file to fill algorithm, base64 text and fingerprint.
        if (!LoadHostKey(file, key)) {
            *error = "cannot read the " + kind.first + " host key";
            return false;
        }
        keys.push_back(key);
    }
    return true;
}

// Gives the certificate's SHA-256 as colon-separated upper-case hex, 95 characters for 32 bytes;
// empty when the file cannot be opened or parsed or the digest fails.
std::string CertificateSha256Of(const fs::path& pem)
{
    std::string result;
    FILE* f = std::fopen(pem.c_str(), "r");
    if (f == nullptr)
        return result;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (cert == nullptr)
        return result;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &length)) {
        char hex[4];
        for (unsigned int i = 0; i < length; ++i) {
            // Four bytes hold ":XX" and its NUL; only the first byte has no leading colon.
            std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", digest[i]);
            result += hex;
        }
    }
    X509_free(cert);
    return result;
}

std::string Join(const std::vector<std::string>& items, const std::string& separator)
{
    // The separator goes only between items, and an empty first item adds none, so {"", "a"} gives
    // "a".
    std::string out;
    for (const auto& item : items) {
        if (!out.empty())
            out += separator;
        out += item;
    }
    return out;
}


// Waits until 127.0.0.1:port answers with a line starting with `expected` (or, with an empty
// `expected`, until a connect succeeds). False when the process ends first or 30 s pass.
bool WaitForBanner(pid_t pid, int port, const std::string& expected, std::string* banner)
{
    // Each round first checks whether the server has ended, then tries a 200 ms connect; a server
    // still starting is retried every 10 ms until 30 s pass.
    auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
        if (HasEnded(pid))
            return false;
        int fd = ConnectLoopback(port, 200ms);
        if (fd >= 0) {
            // With an empty `expected` no line is read and the empty line matches, so a successful
            // connect is enough; otherwise up to 10 s are given for the greeting line.
            std::string line = expected.empty() ? std::string() : ReadLine(fd, 10s);
            ::close(fd);
            // A starts-with test: the line may carry more after the prefix, and a partial line
            // read before time ran out can still match.
            if (line.rfind(expected, 0) == 0) {
                if (banner != nullptr)
                    *banner = line;
                return true;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::vector<pid_t> DescendantsDeepestFirst(pid_t root)
{
    std::map<pid_t, std::vector<pid_t>> children;
    // Takes one snapshot of /proc: each all-digit entry is a process, and its parent pid is read
    // from its stat file.
    for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        std::string stat = ReadWholeFile(entry.path() / "stat");
        // Only the fields after the last ')' are parsed, since the command name in parentheses may
        // itself hold spaces or ')'.
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        if (rest >> state >> ppid)
            children[ppid].push_back(static_cast<pid_t>(std::stoi(name)));
    }
    std::vector<pid_t> order;
    // The stack walk puts each child after its parent; reversing then puts every process before
    // its ancestors, and the root itself is never in the list.
    std::vector<pid_t> stack = {root};
    while (!stack.empty()) {
        pid_t p = stack.back();
        stack.pop_back();
        for (pid_t c : children[p]) {
            order.push_back(c);
            stack.push_back(c);
        }
    }
    std::reverse(order.begin(), order.end());
    return order;
}

}  // namespace

// Returns the same deepest-first list, without the root.
std::vector<pid_t> DescendantProcesses(pid_t root)
{
    return DescendantsDeepestFirst(root);
}

bool MakeTestCertificate(const fs::path& dir, const STestCertificateOptions& options, std::string* error)
{
    std::string output;
    const std::string key = (dir / "tls.key").string();
    const std::string crt = (dir / "tls.crt").string();
    const std::string subject = "/CN=" + options.commonName;
    // Alternative names are joined with commas into one subjectAltName value.
    std::string altNames = Join(options.altNames, ",");
    int rc;
    // Self-signed: one openssl req -x509 makes key and certificate, with the alternative names
    // added as an extension when there are any.
    if (!options.fromTestCa) {
        std::vector<std::string> argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
                                         "-subj", subject, "-keyout", key, "-out", crt};
        if (!altNames.empty()) {
            argv.push_back("-addext");
            argv.push_back("subjectAltName=" + altNames);
        }
        rc = RunProgram(argv, &output);
    } else {
        // CA-signed: a CA key and certificate, then a request for the server key, then the request
        // signed by the CA with the extensions written to tls.ext; each step runs only if the
        // previous one exited 0.
        const std::string caKey = (dir / "ca.key").string();
        const std::string caCrt = (dir / "ca.crt").string();
        const std::string csr = (dir / "tls.csr").string();
        const fs::path ext = dir / "tls.ext";
        std::string extText = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
        if (!altNames.empty())
            extText += "subjectAltName=" + altNames + "\n";
        WriteWholeFile(ext, extText);
        rc = RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650", "-subj",
                         "/CN=Corvane Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                         "keyUsage=critical,keyCertSign,cRLSign", "-keyout", caKey, "-out", caCrt},
                        &output);
        if (rc == 0)
            rc = RunProgram({"openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", subject, "-keyout",
                             key, "-out", csr},
                            &output);
        // The signing step takes a random serial masked to 31 bits, so it is never negative.
        if (rc == 0)
            rc = RunProgram({"openssl", "x509", "-req", "-in", csr, "-CA", caCrt, "-CAkey", caKey, "-set_serial",
                             std::to_string(std::random_device{}() & 0x7fffffff), "-days", "3650", "-extfile",
                             ext.string(), "-out", crt},
                            &output);
    }
    // `output` holds only the last step that ran, since each RunProgram call replaces it.
    if (rc != 0) {
        *error = "openssl could not make the test certificate: " + Tail(output);
        return false;
    }
    ::chmod(key.c_str(), 0600);
    return true;
}

SPeerUser SystemTestUser()
{
    // The system account's name with the password TestAccountPassword gives for it.
    return {kSystemTestAccountName, TestAccountPassword(kSystemTestAccountName)};
}

int ClosedLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

int ConnectLoopback(int port, std::chrono::milliseconds timeout)
{
    // A non-blocking socket lets the connect be bounded by `timeout` through poll.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The connect may complete at once; otherwise writability marks the end of the attempt and
    // SO_ERROR tells its result, while a poll that times out leaves rc at -1.
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
        }
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The descriptor is blocking again when returned, so callers' reads and writes wait normally.
    return fd;
}

// Reads one byte at a time so nothing past the newline is taken from the socket, and the newline
// stays in the result. The timeout covers the whole line; on timeout, end of stream or error the
// bytes read so far are returned, possibly none.
std::string ReadLine(int fd, std::chrono::milliseconds timeout)
{
    std::string line;
    auto deadline = Clock::now() + timeout;
    while (line.empty() || line.back() != '\n') {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) != 1)
            break;
        char c;
        if (::recv(fd, &c, 1, 0) != 1)
            break;
        line += c;
    }
    return line;
}

// Runs argv, searched in PATH, feeds `input` on its stdin and collects stdout and stderr together
// until end of stream. Returns the exit status, or -1 when the program cannot start or ends
// through a signal; *output then gets the collected text or the reason.
int RunProgram(const std::vector<std::string>& argv, std::string* output, const std::string& input)
{
    int in[2], out[2];
    // Both pipes are close-on-exec, so the child keeps only the ends duplicated onto 0, 1 and 2; a
    // stray copy of the write end would keep the read loop below from ever seeing end of stream.
    if (::pipe2(in, O_CLOEXEC) != 0)
        return -1;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return -1;
    }
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Only SIGPIPE is reset to its default in the child; the signal mask is inherited.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    pid_t pid = -1;
    // Spawn failure returns an error number, which strerror turns into the message below.
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    // The parent has just closed the child's pipe ends, so once the child exits the read loop
    // meets end of stream.
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        if (output != nullptr)
            *output = std::string("cannot run ") + argv[0] + ": " + std::strerror(rc);
        return -1;
    }
    // The whole input is written before any output is read; with empty input nothing is written,
    // and closing the write end gives the child end of stream on stdin at once.
    if (!input.empty()) {
        // A program that ends without reading its input must not take the test process with it.
        ssize_t ignored = WriteWithoutBrokenPipeSignal(in[1], input.data(), input.size());
        (void)ignored;
    }
    ::close(in[1]);
    std::string collected;
    char buffer[4096];
    // Reads until end of stream, retrying after a signal interruption; any other read error ends
    // the collection early.
    for (;;) {
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0)
            collected.append(buffer, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        // A program that did not exit says which signal ended it, so that a failure names its cause.
        const int signal = WTERMSIG(status);
        // sigabbrev_np gives the name without its SIG prefix, which is added here; e.g. signal 9
        // appends "[prog ended through signal 9 (SIGKILL: Killed)]".
        const char* name = ::sigabbrev_np(signal);
        const char* text = ::strsignal(signal);
        collected += "\n[" + argv[0] + " ended through signal " + std::to_string(signal) + " (SIG" +
                     (name ? name : "?") + ": " + (text ? text : "?") + ")" + (WCOREDUMP(status) ? ", core dumped" : "") +
                     "]\n";
    }
    if (output != nullptr)
        *output = collected;
    // A signal ending still returns -1, with the note appended to the output.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---------------------------------------------------------------------------------------------- ProFTPD

CProftpdServer::CProftpdServer() = default;

CProftpdServer::~CProftpdServer()
{
    // Destroying the object ends any server it still runs.
    Stop();
}

fs::path CProftpdServer::CertificateFile() const
{
    // Needs the folder Prepare made; the CA file named below exists only when the certificate was
    // made from the test CA.
    return m_dir->Path() / "tls.crt";
}

fs::path CProftpdServer::CaCertificateFile() const
{
    return m_dir->Path() / "ca.crt";
}

fs::path CProftpdServer::PutFile(const fs::path& relative, const std::string& content) const
{
    // Paths lie under the users' shared home; missing parent folders are made first so the write
    // has a place.
    fs::path full = m_rootDir / relative;
    if (relative.has_parent_path())
        PutFolder(relative.parent_path());
    WriteWholeFile(full, content);
    // The file goes to the virtual ids so a logged-in user may change it; a failure counts only
    // under root, since otherwise those ids are this process's own.
    if (::lchown(full.c_str(), m_virtualUid, m_virtualGid) != 0 && ::geteuid() == 0)
        ADD_FAILURE() << "cannot give " << full << " to the virtual user";
    return full;
}

fs::path CProftpdServer::PutFolder(const fs::path& relative) const
{
    fs::path full = m_rootDir;
    // Each part is made in turn; only folders made now get mode 0755 and the virtual owner, while
    // existing ones keep theirs.
    for (const auto& part : relative) {
        full /= part;
        std::error_code ignored;
        if (fs::create_directory(full, ignored)) {
            ::chmod(full.c_str(), 0755);
            if (::lchown(full.c_str(), m_virtualUid, m_virtualGid) != 0 && ::geteuid() == 0)
                ADD_FAILURE() << "cannot give " << full << " to the virtual user";
        }
    }
    return full;
}

std::string CProftpdServer::LogTail() const
{
    if (!m_dir)
        return {};
    std::string text;
    // The server output and three module logs, each under a header and cut to its last 1500 bytes;
    // empty logs are left out.
    for (const char* name : {"log/server.out", "log/system.log", "log/tls.log", "log/sftp.log"}) {
        std::string part = ReadWholeFile(m_dir->Path() / name);
        if (!part.empty())
            text += std::string("--- ") + name + "\n" + Tail(part, 1500);
    }
    return text;
}

bool CProftpdServer::Prepare(const SProftpdOptions& options)
{
    // Each call starts a new temporary folder, laid out as root (the users' home), run, log and
    // keys.
    m_dir = std::make_unique<CTempDir>("corvane-proftpd");
    const fs::path& w = m_dir->Path();
    ::chmod(w.c_str(), 0755);  // the server's unprivileged children must reach the users' home
    m_rootDir = w / "root";
    for (const char* sub : {"root", "run", "log", "keys"})
        fs::create_directories(w / sub);
    ::chmod((w / "keys").c_str(), 0700);

    // Under root the users run as the fixed ids 2001; otherwise the virtual users take this
    // process's own ids.
    if (::geteuid() == 0) {
        m_virtualUid = 2001;
        m_virtualGid = 2001;
    } else {
        m_virtualUid = ::getuid();
        m_virtualGid = ::getgid();
    }
    ::chmod(m_rootDir.c_str(), 0755);
    // The home must belong to the virtual ids; otherwise Prepare fails with m_error set.
    if (::chown(m_rootDir.c_str(), m_virtualUid, m_virtualGid) != 0) {
        m_error = "cannot give the users' home to the virtual uid";
        return false;
    }

    m_hasSystemUser = false;
    // The system account is used only under root and only when asked for, and m_hasSystemUser
    // follows whether it was actually held.
    if (options.withSystemUser && ::geteuid() == 0) {
        m_account = std::make_unique<CTestAccountHold>(kSystemTestAccountName, false);
        m_hasSystemUser = m_account->Held();
    } else {
        m_account.reset();
    }

    std::string passwd;
    std::vector<SPeerUser> users = {Alice(), Bob()};
    if (m_hasSystemUser)
        users.push_back(SystemUser());
    std::vector<std::string> names;
    // Each user gets one line "<name>:<hash>:<uid>:<gid>::<home>:/bin/false"; all share the same
    // ids and home.
    for (const auto& user : users) {
        std::string hash = Sha512Crypt(user.password);
        if (hash.empty()) {
            m_error = "crypt() could not hash a test password";
            return false;
        }
        passwd += user.name + ":" + hash + ":" + std::to_string(m_virtualUid) + ":" + std::to_string(m_virtualGid) +
                  "::" + m_rootDir.string() + ":/bin/false\n";
        names.push_back(user.name);
    }
    WriteWholeFile(w / "ftpd.passwd", passwd);
    // One group with the virtual gid lists every user name, comma-separated.
    WriteWholeFile(w / "ftpd.group", "ftpusers:x:" + std::to_string(m_virtualGid) + ":" + Join(names, ",") + "\n");
    ::chmod((w / "ftpd.passwd").c_str(), 0600);

    // The options are passed in the order fromTestCa, common name, alternative names.
    if (!MakeTestCertificate(w, {options.certificateFromTestCa, options.certificateCommonName, options.certificateAltNames}, &m_error))
        return false;
    // The fingerprint is taken of the server certificate, not of the CA.
    m_certSha256 = CertificateSha256Of(w / "tls.crt");
    if (!MakeHostKeys(w / "keys", m_hostKeys, &m_error))
        return false;
    return true;
}

std::string CProftpdServer::RenderConfig(const SProftpdOptions& o) const
{
    // The text describes three servers: the main one with explicit TLS on FtpPort, a virtual host
    // with implicit TLS on ImplicitFtpsPort and an SFTP virtual host on SftpPort.
    const std::string w = m_dir->Path().string();
    std::ostringstream c;
    // `lines` writes the caller's extra directives at the given indent, while tlsBlock and
    // deflateBlock write the module sections each server repeats.
    auto lines = [&c](const std::vector<std::string>& extra, const char* indent) {
        for (const auto& line : extra)
            c << indent << line << "\n";
    };
    auto tlsBlock = [&](const std::string& required, const std::string& tlsOptions) {
        c << "  <IfModule mod_tls.c>\n"
          << "    TLSEngine on\n"
          << "    TLSLog " << w << "/log/tls.log\n"
          << "    TLSRSACertificateFile " << w << "/tls.crt\n"
          << "    TLSRSACertificateKeyFile " << w << "/tls.key\n"
          << "    TLSVerifyClient off\n"
          << "    TLSRenegotiate none\n"
          << "    TLSRequired " << required << "\n";
        if (!tlsOptions.empty())
            c << "    TLSOptions " << tlsOptions << "\n";
        c << "  </IfModule>\n";
    };
    auto deflateBlock = [&]() {
        c << "  <IfModule mod_deflate.c>\n    DeflateEngine on\n    DeflateLog " << w << "/log/deflate.log\n  </IfModule>\n";
    };

    // Listening on ::1 as well also turns UseIPv6 on.
    const std::string addresses = o.alsoOnIpv6Loopback ? "127.0.0.1 ::1" : "127.0.0.1";
    c << "LoadModule mod_tls.c\nLoadModule mod_deflate.c\nLoadModule mod_digest.c\nLoadModule mod_sftp.c\n"
      << "LoadModule mod_sftp_pam.c\n"
      << "ServerName \"Corvane test FTP\"\nServerType standalone\nDefaultServer on\nUseIPv6 "
      << (o.alsoOnIpv6Loopback ? "on" : "off") << "\nDefaultAddress " << addresses
      << "\nSocketBindTight on\nPort " << FtpPort() << "\nMaxInstances 30\n";
    // Only under root do the workers switch to nobody; otherwise they keep this user.
    if (::geteuid() == 0)
        c << "User nobody\nGroup nogroup\n";
    c << "PidFile " << w << "/run/proftpd.pid\nScoreboardFile " << w << "/run/proftpd.scoreboard\n"
      << "DelayTable " << w << "/run/proftpd.delay\nControlsEngine off\nUseReverseDNS off\n"
      << "SystemLog " << w << "/log/system.log\n"
      << "<IfModule mod_tls.c>\n  TLSProtocol TLSv1.2 TLSv1.3\n</IfModule>\n"
      << "<Global>\n  DelayEngine off\n  TransferLog NONE\n  WtmpLog off\n  UseLastlog off\n  UseFtpUsers off\n"
      << "  RequireValidShell off\n  PassivePorts " << PassivePortLow() << " " << PassivePortHigh() << "\n"
      << "  Umask 022\n  AllowOverwrite on\n  AllowStoreRestart on\n  TimesGMT on\n  AuthOrder mod_auth_file.c\n"
      << "  AuthUserFile " << w << "/ftpd.passwd\n  AuthGroupFile " << w << "/ftpd.group\n  DefaultRoot ~\n"
      << "  <IfModule mod_digest.c>\n    DigestCache off\n  </IfModule>\n";
    // TimeoutIdle is written only for a positive value; 0 or less leaves the server's own default.
    if (o.idleTimeoutSeconds > 0)
        c << "  TimeoutIdle " << o.idleTimeoutSeconds << "\n";
    // Extra global lines come last inside <Global>, after every fixed directive.
    lines(o.globalLines, "  ");
    c << "</Global>\n";

    // The main server: plain FTP with explicit TLS.
    deflateBlock();
    tlsBlock(o.tlsRequired, o.tlsOptions);
    lines(o.serverLines, "");

    c << "<VirtualHost " << addresses << ">\n  ServerName \"Corvane implicit FTPS\"\n  Port " << ImplicitFtpsPort() << "\n";
    deflateBlock();
    // The implicit host never requires TLS by AUTH, and its options always start with
    // UseImplicitSSL; e.g. tlsOptions "X" becomes "UseImplicitSSL X".
    tlsBlock("off", o.tlsOptions.empty() ? "UseImplicitSSL" : "UseImplicitSSL " + o.tlsOptions);
    lines(o.implicitLines, "  ");
    c << "</VirtualHost>\n";

    c << "<VirtualHost " << addresses << ">\n  ServerName \"Corvane SFTP\"\n  Port " << SftpPort() << "\n"
      << "  <IfModule mod_sftp.c>\n    SFTPEngine on\n    SFTPLog " << w << "/log/sftp.log\n";
    // One SFTPHostKey line for each key that Prepare made.
    for (const auto& key : m_hostKeys)
        c << "    SFTPHostKey " << key.privateKeyFile.string() << "\n";
    c << "    SFTPAuthMethods password keyboard-interactive\n"
      << "    SFTPKeyExchanges " << o.sftpKeyExchanges << "\n"
      << "    SFTPCiphers " << o.sftpCiphers << "\n"
      << "    SFTPDigests " << o.sftpDigests << "\n"
      << "    SFTPHostKeys " << o.sftpHostKeys << "\n"
      << "    SFTPCompression " << o.sftpCompression << "\n"
      << "    SFTPOptions AllowWeakDH\n";
    lines(o.sftpLines, "    ");
    c << "  </IfModule>\n"
      << "  <IfModule mod_sftp_pam.c>\n    SFTPPAMEngine on\n    SFTPPAMServiceName proftpd\n  </IfModule>\n"
      << "</VirtualHost>\n";
    return c.str();
}

bool CProftpdServer::Start(const SProftpdOptions& options)
{
    // Any earlier server is stopped first, so calling Start again replaces a running server.
    Stop();
    m_error.clear();
    m_environmentMissing = false;
    const std::string program = FindProftpd();
    if (program.empty()) {
        // m_environmentMissing tells a missing installation apart from a failed start.
        m_environmentMissing = true;
        m_error = "ProFTPD (proftpd) is not installed or not in PATH; run tools/setup.sh --test";
        return false;
    }
    try {
        // Prepare may throw from file operations; that also ends up in m_error.
        if (!Prepare(options))
            return false;
    } catch (const std::exception& e) {
        m_error = std::string("cannot prepare the ProFTPD folder: ") + e.what();
        return false;
    }

    const fs::path config = m_dir->Path() / "proftpd.conf";
    const fs::path log = m_dir->Path() / "log" / "server.out";
    // Up to six attempts, each with a new port block and a configuration rendered again for it,
    // because a port probed free may be taken before the server binds it.
    for (int attempt = 0; attempt < 6; ++attempt) {
        m_basePort = PickFreePortBlock(kPassivePortCount + 3);
        if (m_basePort == 0) {
            m_error = "no block of free ports found";
            return false;
        }
        WriteWholeFile(config, RenderConfig(options));
        pid_t pid = SpawnInOwnGroup({program, "-n", "-q", "-c", config.string()}, log);
        if (pid < 0) {
            m_error = "cannot start " + program;
            return false;
        }
        // The greeting must begin "220 "; only then is the pid kept.
        if (WaitForBanner(pid, FtpPort(), "220 ", nullptr)) {
            m_pid = pid;
            return true;
        }
        // A server still running after 30 s is killed with its whole group and the start fails;
        // one that exited is reaped and the next attempt tries other ports.
        bool ended = HasEnded(pid);
        if (!ended) {
            ::kill(-pid, SIGKILL);
            WaitEnded(pid, 3s);
        }
        Reap(pid);
        if (!ended) {
            m_error = "ProFTPD did not greet within 30 s\n" + LogTail();
            return false;
        }
        // An early exit is most often a port taken meanwhile by someone else: try other ports.
        m_error = "ProFTPD exited at start\n" + LogTail();
    }
    // After six early exits m_error holds the last attempt's message and log tail.
    return false;
}

void CProftpdServer::Stop()
{
    // With no running server nothing is done; m_pid is set to -1 at the end, so a second Stop
    // returns at once.
    if (m_pid <= 0)
        return;
    // Session children stay in the master's process group; the master is kept as a zombie until the
    // group has been signalled, so the group id cannot be reused meanwhile.
    ::kill(-m_pid, SIGTERM);
    // SIGTERM gets up to 3 s; then SIGKILL goes to the group regardless, ending sessions that
    // outlived the master, and reaping comes last.
    WaitEnded(m_pid, 3s);
    ::kill(-m_pid, SIGKILL);
    Reap(m_pid);
    m_pid = -1;
}

// ------------------------------------------------------------------------------------------------- sshd

CSshdServer::CSshdServer() = default;

CSshdServer::~CSshdServer()
{
    Stop();
}

fs::path CSshdServer::PutFolder(const fs::path& relative) const
{
    // Folders lie under the account's home; one that already exists is left as is, and a failed
    // ownership change is a test failure.
    fs::path dir = m_homeDir;
    for (const auto& part : relative) {
        dir /= part;
        std::error_code ignored;
        if (fs::create_directory(dir, ignored) && ::lchown(dir.c_str(), m_uid, m_gid) != 0)
            ADD_FAILURE() << "cannot give " << dir << " to the test account";
    }
    return dir;
}

fs::path CSshdServer::PutFile(const fs::path& relative, const std::string& content) const
{
    fs::path full = m_homeDir / relative;
    // A path with no parent makes PutFolder make nothing and return the home.
    PutFolder(relative.parent_path());
    WriteWholeFile(full, content);
    if (::lchown(full.c_str(), m_uid, m_gid) != 0)
        ADD_FAILURE() << "cannot give " << full << " to the test account";
    return full;
}

std::string CSshdServer::LogTail() const
{
    // The last 2000 bytes of sshd's log, which holds every attempt since the log is appended to.
    return m_dir ? Tail(ReadWholeFile(m_dir->Path() / "sshd.log")) : std::string();
}

bool CSshdServer::Start(const SSshdOptions& options)
{
    Stop();
    m_error.clear();
    m_environmentMissing = false;
    // Each of the three environment checks sets m_environmentMissing, so tests can tell a machine
    // without sshd, root or /run/sshd apart from a failed start.
    if (::access(kSshdBinary, X_OK) != 0) {
        m_environmentMissing = true;
        m_error = "OpenSSH's sshd is not installed (" + std::string(kSshdBinary) + "); run tools/setup.sh --test";
        return false;
    }
    if (::geteuid() != 0) {
        m_environmentMissing = true;
        m_error = "sshd tests need root (to make the system test account and run sshd)";
        return false;
    }
    struct stat st{};
    if (::stat("/run/sshd", &st) != 0 || !S_ISDIR(st.st_mode)) {
        m_environmentMissing = true;
        m_error = "sshd needs its privilege-separation folder /run/sshd; run tools/setup.sh --test as root";
        return false;
    }
    // The account hold is replaced only by the next Start; runsCommands is passed on to it.
    m_account = std::make_unique<CTestAccountHold>(kSystemTestAccountName, options.runsCommands);
    if (!m_account->Held()) {
        m_error = m_account->Error();
        return false;
    }
    m_uid = m_account->Account().uid;
    m_gid = m_account->Account().gid;

    try {
        m_dir = std::make_unique<CTempDir>("corvane-sshd");
    } catch (const std::exception& e) {
        m_error = e.what();
        return false;
    }
    const fs::path& s = m_dir->Path();
    ::chmod(s.c_str(), 0755);
    m_homeDir = s / "home";
    fs::create_directories(m_homeDir);
    ::chmod(m_homeDir.c_str(), 0755);
    // The home belongs to the test account so that sessions running as that account can write in
    // it.
    if (::chown(m_homeDir.c_str(), m_uid, m_gid) != 0) {
        m_error = "cannot give the home folder to the test account";
        return false;
    }
    // Host keys sit directly in the server folder.
    if (!MakeHostKeys(s, m_hostKeys, &m_error))
        return false;

    std::ostringstream c;
    // IPv4 loopback only; UsePAM follows keyboardInteractive, no authorized-keys file is read,
    // only the test account may log in, internal-sftp starts in the home, and the '+' lines add
    // older algorithms to sshd's defaults.
    c << "ListenAddress 127.0.0.1\nAddressFamily inet\n";
    for (const auto& key : m_hostKeys)
        c << "HostKey " << key.privateKeyFile.string() << "\n";
    c << "PidFile " << s.string() << "/sshd.pid\nLogLevel VERBOSE\n"
      << "UsePAM " << (options.keyboardInteractive ? "yes" : "no") << "\n"
      << "PasswordAuthentication " << (options.passwordAuthentication ? "yes" : "no") << "\n"
      << "KbdInteractiveAuthentication " << (options.keyboardInteractive ? "yes" : "no") << "\n"
      << "PermitEmptyPasswords no\nPubkeyAuthentication yes\nAuthorizedKeysFile none\nPermitRootLogin no\n"
      << "AllowUsers " << kSystemTestAccountName << "\nStrictModes no\nUseDNS no\nPrintMotd no\nPrintLastLog no\n"
      << "X11Forwarding no\nAllowTcpForwarding no\nAllowAgentForwarding no\nPermitTTY yes\n"
      << "MaxStartups 100:30:200\nLoginGraceTime 30\n"
      << (options.sftpSubsystem ? "Subsystem sftp internal-sftp -d " + m_homeDir.string() + "\n" : std::string())
      << "KexAlgorithms +diffie-hellman-group1-sha1,diffie-hellman-group14-sha1,diffie-hellman-group-exchange-sha1\n"
      << "Ciphers +aes128-cbc,aes192-cbc,aes256-cbc,3des-cbc\n"
      << "MACs +hmac-sha1-96,hmac-md5,hmac-md5-96\n"
      << "HostKeyAlgorithms +ssh-rsa,ssh-dss\nPubkeyAcceptedAlgorithms +ssh-rsa,ssh-dss\nCompression yes\n";
    // Extra lines are appended after all the fixed ones.
    for (const auto& line : options.extraLines)
        c << line << "\n";
    const fs::path config = s / "sshd_config";
    WriteWholeFile(config, c.str());
    ::chmod(config.c_str(), 0600);

    const fs::path log = s / "sshd.log";
    // Each attempt takes one random port passed with -p; -D keeps sshd in the foreground as the
    // spawned process and -e sends its log to stderr, which lands in sshd.log.
    for (int attempt = 0; attempt < 6; ++attempt) {
        m_port = PickFreePortBlock(1);
        if (m_port == 0) {
            m_error = "no free port found";
            return false;
        }
        std::vector<std::string> argv = {kSshdBinary, "-D", "-e", "-f", config.string(), "-p", std::to_string(m_port)};
        argv.insert(argv.end(), options.extraArguments.begin(), options.extraArguments.end());
        pid_t pid = SpawnInOwnGroup(argv, log);
        if (pid < 0) {
            m_error = "cannot start " + std::string(kSshdBinary);
            return false;
        }
        // The greeting must start "SSH-2.0-"; the command is saved for Restart only on success.
        if (WaitForBanner(pid, m_port, "SSH-2.0-", nullptr)) {
            m_pid = pid;
            m_argv = argv;
            return true;
        }
        // Only an early exit whose log tells of an address already in use is retried; a hang or
        // any other exit ends the start.
        bool ended = HasEnded(pid);
        if (!ended) {
            ::kill(pid, SIGKILL);
            WaitEnded(pid, 3s);
        }
        Reap(pid);
        m_error = std::string(ended ? "sshd exited at start\n" : "sshd did not answer within 30 s\n") + LogTail();
        if (!ended || LogTail().find("Address already in use") == std::string::npos)
            return false;
    }
    return false;
}

bool CSshdServer::Restart()
{
    // Does nothing while the server runs; after Stop it runs the saved command again, with the
    // same port and configuration, and does not try another port.
    if (m_pid > 0)
        return true;
    // m_argv is set only by a Start that succeeded.
    if (m_argv.empty() || !m_dir) {
        m_error = "the server was never started";
        return false;
    }
    const pid_t pid = SpawnInOwnGroup(m_argv, m_dir->Path() / "sshd.log");
    if (pid < 0) {
        m_error = "cannot start " + std::string(kSshdBinary);
        return false;
    }
    if (!WaitForBanner(pid, m_port, "SSH-2.0-", nullptr)) {
        if (!HasEnded(pid)) {
            ::kill(pid, SIGKILL);
            WaitEnded(pid, 3s);
        }
        Reap(pid);
        m_error = "sshd did not start again\n" + LogTail();
        return false;
    }
    m_pid = pid;
    return true;
}

void CSshdServer::Stop()
{
    // Descendants get SIGKILL deepest first, then the listener gets SIGTERM and, if still running
    // after 3 s, SIGKILL before it is reaped.
    if (m_pid <= 0)
        return;
    // Session processes leave the listener's process group (setsid), so they are found as descendants.
    // The listener stays unreaped meanwhile, so none of the pids can be reused.
    for (pid_t child : DescendantsDeepestFirst(m_pid))
        ::kill(child, SIGKILL);
    ::kill(m_pid, SIGTERM);
    if (!WaitEnded(m_pid, 3s))
        ::kill(m_pid, SIGKILL);
    Reap(m_pid);
    m_pid = -1;
}

}  // namespace testsupport
