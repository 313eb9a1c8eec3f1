// Trust in SSH server host keys: a known-hosts file (host and port to key) and the host key handler
// that the key exchange asks. A known key is accepted; an unknown key goes to a trust question that the
// library's user answers (no answer refuses); a key that differs from the stored one is refused without
// a question; a re-exchange must present the key of the connection's first exchange. A key accepted
// "once" is remembered for the rest of the run (RunTrustedHostKeys), so that the other connections of
// the process to that server are not asked again.
//
// File format, one key per line: "[host]:port algorithm base64-blob". Lines that do not parse are kept
// as they are and otherwise ignored. The file is rewritten through a temporary file in the same folder
// and renamed over the old one; it is created with mode 0600.
#pragma once

#include "sshlib/ssh_dh_kex.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace SSH {

enum class HostKeyTrust { Refuse, AcceptOnce, AcceptAlways };

// "SHA256:" + unpadded base64 of the SHA-256 of the key blob (as ssh-keygen -l prints it).
std::string HostKeyFingerprint(const CryptoPP::SecByteBlock& blob);

class KnownHostsStore {
public:
    enum Lookup { UNKNOWN, MATCH, CHANGED };

    explicit KnownHostsStore(std::string path) : m_path(std::move(path)) {}

    // Reads the file on every call, so several connections share what any of them stored.
    Lookup Find(const std::string& host, int port, const std::string& algorithm, const CryptoPP::SecByteBlock& blob) const;
    // Stores the key for host, port and algorithm (replacing an older one). False when the file cannot
    // be written, and when it is there but cannot be read (it is then left as it is, and `log` is told
    // which file and why).
    bool Add(const std::string& host, int port, const std::string& algorithm, const CryptoPP::SecByteBlock& blob);

    const std::string& Path() const { return m_path; }

    // Where a refused store is said (none by default); called on the thread that calls Add.
    std::function<void(const std::string&)> log;

private:
    std::string m_path;
};

// Host keys the user accepted during this run of the program: host, port, algorithm and fingerprint.
// Kept in memory only; one object serves every connection of the process (ForProcess). Thread-safe.
class RunTrustedHostKeys {
public:
    static RunTrustedHostKeys& ForProcess();

    // MATCH: this key was accepted for host and port; CHANGED: another key of the same algorithm was.
    KnownHostsStore::Lookup Find(const std::string& host, int port, const std::string& algorithm,
                                 const std::string& fingerprint) const;
    void Add(const std::string& host, int port, const std::string& algorithm, const std::string& fingerprint);
    // Forgets every accepted key (the next connection asks again).
    void Clear();

    // Held across a look-up and the question that follows it, so that connections to one server made
    // at the same time put one question: the later ones wait and then find the answer here.
    std::unique_lock<std::mutex> LockForQuestion() { return std::unique_lock<std::mutex>(m_questionLock); }

private:
    struct Entry {
        std::string host;
        int port;
        std::string algorithm;
        std::string fingerprint;
    };
    mutable std::mutex m_lock;
    std::mutex m_questionLock;
    std::vector<Entry> m_entries;
};

class KnownHostsKeyHandler : public HostKeyHandler {
public:
    // Called on the loop thread for an unknown key: host, port, algorithm, fingerprint.
    using TrustQuestion = std::function<HostKeyTrust(const std::string&, int, const std::string&, const std::string&)>;

    KnownHostsKeyHandler(KnownHostsStore& store, std::string host, int port, TrustQuestion question = {})
        : m_store(store), m_host(std::move(host)), m_port(port), m_question(std::move(question))
    {
    }

    // Keys accepted for the run: an unknown key found there is accepted without a question, one that
    // differs from the key accepted there is refused as changed, and every accepted key is added.
    // None by default (every unknown key is asked about).
    void SetRunTrust(RunTrustedHostKeys* keys) { m_runTrust = keys; }

    bool CheckHostKey(const CryptoPP::SecByteBlock& blob, const std::string& algorithm, bool reExchange) override;

    // The last refusal was a key that differs from the stored one (or, in a re-exchange, from the
    // first exchange's). Such a connection must not be retried.
    bool KeyChanged() const { return m_keyChanged; }
    // The last refusal was a key that nothing trusted and that the question (or its absence) refused:
    // its algorithm and fingerprint; empty otherwise.
    const std::string& RefusedAlgorithm() const { return m_refusedAlgorithm; }
    const std::string& RefusedFingerprint() const { return m_refusedFingerprint; }

private:
    KnownHostsStore& m_store;
    std::string m_host;
    int m_port;
    TrustQuestion m_question;
    RunTrustedHostKeys* m_runTrust = nullptr;
    CryptoPP::SecByteBlock m_firstKey;
    std::string m_firstAlgorithm;
    bool m_keyChanged = false;
    std::string m_refusedAlgorithm;
    std::string m_refusedFingerprint;
};

} // namespace SSH
