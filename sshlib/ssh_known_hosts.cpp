// Known-hosts file and the host key handler over it.
#include "sshlib/ssh_known_hosts.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/sha.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace SSH {

namespace {

// The store's lock between processes, an flock(2) on its path + ".lock" (a regular file of its own,
// never through a link), held from the reading to the rename: two runs of the client that accept host
// keys at once both keep theirs. Where the lock file cannot be had, the change goes on without it.
class CStoreLock
{
public:
    explicit CStoreLock(const std::string& path)
    {
        m_fd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        struct stat info {};
        if (m_fd >= 0 && (fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode))) {
            close(m_fd);
            m_fd = -1;
        }
        if (m_fd >= 0)
            while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~CStoreLock()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CStoreLock(const CStoreLock&) = delete;
    CStoreLock& operator=(const CStoreLock&) = delete;

private:
    int m_fd = -1;
};

std::string Base64(const CryptoPP::byte* data, size_t size)
{
    std::string out;
    CryptoPP::StringSource(data, size, true, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false));
    return out;
}

std::string HostField(const std::string& host, int port)
{
    return "[" + host + "]:" + std::to_string(port);
}

// The file's lines. `error` (when given) is set to the errno of a file that is there but cannot be
// read, else 0; a missing file and anything that is not a regular file (never opened: the open of
// a FIFO would wait for a writer) give no lines and no error.
std::vector<std::string> ReadLines(const std::string& path, int* error = nullptr)
{
    std::vector<std::string> lines;
    if (error)
        *error = 0;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (error && errno != ENOENT)
            *error = errno;
        return lines;
    }
    if (!S_ISREG(info.st_mode))
        return lines;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = errno;
        return lines;
    }
    ::close(fd);
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

bool Parse(const std::string& line, std::string& host, std::string& algorithm, std::string& key)
{
    std::istringstream fields(line);
    return static_cast<bool>(fields >> host >> algorithm >> key);
}

} // namespace

std::string HostKeyFingerprint(const CryptoPP::SecByteBlock& blob)
{
    CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
    CryptoPP::SHA256().CalculateDigest(digest, blob.data(), blob.size());
    std::string text = Base64(digest, sizeof digest);
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return "SHA256:" + text;
}

KnownHostsStore::Lookup KnownHostsStore::Find(const std::string& host, int port, const std::string& algorithm,
                                              const CryptoPP::SecByteBlock& blob) const
{
    const std::string wantedHost = HostField(host, port);
    const std::string wantedKey = Base64(blob.data(), blob.size());
    Lookup result = UNKNOWN;
    for (const std::string& line : ReadLines(m_path)) {
        std::string h, a, k;
        if (!Parse(line, h, a, k) || h != wantedHost || a != algorithm)
            continue;
        if (k == wantedKey)
            return MATCH;
        result = CHANGED;
    }
    return result;
}

bool KnownHostsStore::Add(const std::string& host, int port, const std::string& algorithm,
                          const CryptoPP::SecByteBlock& blob)
{
    const std::string wantedHost = HostField(host, port);
    const CStoreLock storeLock(m_path);
    std::string content;
    int error = 0;
    const std::vector<std::string> lines = ReadLines(m_path, &error);
    if (error != 0) {
        // The keys it holds were not read: writing the file would lose them.
        if (log)
            log("The known-hosts file " + m_path + " cannot be read ([" + std::to_string(error) + "] " +
                std::strerror(error) + "); the host key of " + wantedHost + " is not stored in it");
        errno = error;
        return false;
    }
    for (const std::string& line : lines) {
        std::string h, a, k;
        if (Parse(line, h, a, k) && h == wantedHost && a == algorithm)
            continue;
        content += line + "\n";
    }
    content += wantedHost + " " + algorithm + " " + Base64(blob.data(), blob.size()) + "\n";

    // A new file of its own beside the store (mode 0600, created exclusively): a link or a file
    // standing at any name is never written through or over.
    std::string temporary = m_path + ".corvane-write-XXXXXX";
    const auto refused = [&](int error) {
        if (log)
            log("The known-hosts file " + m_path + " could not be written ([" + std::to_string(error) + "] " +
                std::strerror(error) + "); the host key of " + wantedHost + " is not stored in it");
        errno = error;
        return false;
    };
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return refused(errno);
    errno = 0;
    bool ok = write(fd, content.data(), content.size()) == ssize_t(content.size());
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok && std::rename(temporary.c_str(), m_path.c_str()) == 0)
        return true;
    const int failed = errno != 0 ? errno : EIO;
    unlink(temporary.c_str());
    return refused(failed);
}

RunTrustedHostKeys& RunTrustedHostKeys::ForProcess()
{
    // Never destroyed: connections on other threads may still look keys up while the process exits.
    static RunTrustedHostKeys* keys = new RunTrustedHostKeys;
    return *keys;
}

KnownHostsStore::Lookup RunTrustedHostKeys::Find(const std::string& host, int port, const std::string& algorithm,
                                                 const std::string& fingerprint) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    KnownHostsStore::Lookup result = KnownHostsStore::UNKNOWN;
    for (const Entry& e : m_entries) {
        if (e.host != host || e.port != port || e.algorithm != algorithm)
            continue;
        if (e.fingerprint == fingerprint)
            return KnownHostsStore::MATCH;
        result = KnownHostsStore::CHANGED;
    }
    return result;
}

void RunTrustedHostKeys::Add(const std::string& host, int port, const std::string& algorithm, const std::string& fingerprint)
{
    std::lock_guard<std::mutex> lock(m_lock);
    for (const Entry& e : m_entries)
        if (e.host == host && e.port == port && e.algorithm == algorithm && e.fingerprint == fingerprint)
            return;
    m_entries.push_back({host, port, algorithm, fingerprint});
}

void RunTrustedHostKeys::Clear()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.clear();
}

bool KnownHostsKeyHandler::CheckHostKey(const CryptoPP::SecByteBlock& blob, const std::string& algorithm, bool reExchange)
{
    m_keyChanged = false;
    m_refusedAlgorithm.clear();
    m_refusedFingerprint.clear();
    if (reExchange && !m_firstKey.empty()) {
        // A re-exchange must show the key the first exchange was trusted with.
        if (algorithm == m_firstAlgorithm && blob == m_firstKey)
            return true;
        m_keyChanged = true;
        return false;
    }
    // The file first, then the keys accepted earlier in this run; a key that either knows another
    // key for is refused without a question. The run's lock is held through the question, so that a
    // connection made at the same time finds this one's answer instead of asking again.
    const std::string fingerprint = HostKeyFingerprint(blob);
    std::unique_lock<std::mutex> asking;
    KnownHostsStore::Lookup found = m_store.Find(m_host, m_port, algorithm, blob);
    if (found == KnownHostsStore::UNKNOWN && m_runTrust != nullptr) {
        asking = m_runTrust->LockForQuestion();
        found = m_runTrust->Find(m_host, m_port, algorithm, fingerprint);
    }
    bool trusted = false;
    switch (found) {
    case KnownHostsStore::MATCH:
        trusted = true;
        break;
    case KnownHostsStore::CHANGED:
        m_keyChanged = true;
        return false;
    case KnownHostsStore::UNKNOWN: {
        const HostKeyTrust answer = m_question ? m_question(m_host, m_port, algorithm, fingerprint) : HostKeyTrust::Refuse;
        if (answer == HostKeyTrust::AcceptAlways)
            m_store.Add(m_host, m_port, algorithm, blob);
        trusted = answer != HostKeyTrust::Refuse;
        if (trusted && m_runTrust != nullptr)
            m_runTrust->Add(m_host, m_port, algorithm, fingerprint);
        if (!trusted) {
            m_refusedAlgorithm = algorithm;
            m_refusedFingerprint = fingerprint;
        }
        break;
    }
    }
    if (trusted) {
        m_firstKey = blob;
        m_firstAlgorithm = algorithm;
    }
    return trusted;
}

} // namespace SSH
