#include "base/ssl_socket.h"

#include "base/net_log.h"
#include "base/thread.h"
#include "platform/last_error.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

namespace plib {

namespace {

int g_ImplIndex = -1;

} // namespace

void InitialiseTlsLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        g_ImplIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        // Every thread of ours frees the library's per-thread state (its error queue) when it ends.
        SetThreadExitHook("SSL_SOCKET", [] { OPENSSL_thread_stop(); });
    });
}

namespace {

// The trusted certificates: the system's CA store plus an optional extra file. Loading the system
// bundle takes tens of milliseconds, so each combination is loaded once per process and shared by
// every TLS context (X509_STORE is reference-counted and safe for concurrent verification).
X509_STORE* SharedCertificateStore(const std::string& extraCaFile, bool* extraLoaded)
{
    static std::mutex lock;
    // Kept for the life of the process (never destroyed, so no exit-time order matters).
    static auto* stores = new std::map<std::string, std::pair<X509_STORE*, bool>>();
    std::lock_guard guard(lock);
    auto found = stores->find(extraCaFile);
    if (found == stores->end()) {
        X509_STORE* store = X509_STORE_new();
        bool loaded = true;
        if (store != nullptr) {
            X509_STORE_set_default_paths(store);
            if (!extraCaFile.empty())
                loaded = X509_STORE_load_file(store, extraCaFile.c_str()) == 1;
        }
        found = stores->emplace(extraCaFile, std::make_pair(store, loaded)).first;
    }
    *extraLoaded = found->second.second;
    return found->second.first;
}

// The TLS session's transport: OpenSSL's socket BIO, except that it sends with MSG_NOSIGNAL. The
// library's own socket BIO writes with write(2), so a close notification (SSL_shutdown) or any record
// sent after the peer has reset the connection would raise SIGPIPE and end a process that does not
// ignore it; here such a write fails with EPIPE like every other send of ours.
int SendWithoutSignal(BIO* bio, const char* data, int length)
{
    int fd = -1;
    BIO_get_fd(bio, &fd);
    errno = 0;
    const ssize_t sent = ::send(fd, data, static_cast<std::size_t>(std::max(length, 0)), MSG_NOSIGNAL);
    BIO_clear_retry_flags(bio);
    if (sent <= 0 && BIO_sock_should_retry(static_cast<int>(sent)))
        BIO_set_retry_write(bio);
    return static_cast<int>(sent);
}

const BIO_METHOD* SocketMethodWithoutSignal()
{
    // Made once and kept for the life of the process.
    static BIO_METHOD* const method = [] {
        const BIO_METHOD* socket = BIO_s_socket();
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket, no SIGPIPE");
        if (made != nullptr) {
            BIO_meth_set_write(made, &SendWithoutSignal);
            BIO_meth_set_read(made, BIO_meth_get_read(socket));
            BIO_meth_set_ctrl(made, BIO_meth_get_ctrl(socket));
            BIO_meth_set_create(made, BIO_meth_get_create(socket));
            BIO_meth_set_destroy(made, BIO_meth_get_destroy(socket));
        }
        return made;
    }();
    return method;
}

// SSL_set_fd with the transport above. The descriptor stays ours (the BIO never closes it).
bool SetSocket(SSL* ssl, SOCKET fd)
{
    const BIO_METHOD* method = SocketMethodWithoutSignal();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr)
        return false;
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    SSL_set_bio(ssl, bio, bio);
    return true;
}

TString LastTlsLibraryError()
{
    unsigned long code = ERR_peek_last_error();
    if (code == 0)
        return TString();
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return TString(text);
}

bool IsIpLiteral(const std::string& host)
{
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

TString NameLine(const X509_NAME* name)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr)
        return TString();
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    TString text = TString::FromUtf8(std::string(data, static_cast<std::size_t>(std::max(0L, length))));
    BIO_free(bio);
    return text;
}

TString TimeText(const ASN1_TIME* time)
{
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1)
        return TString();
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d UTC", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return TString(text);
}

} // namespace

// The TLS context and connection of one session, shared by the copies of a socket.
class CSslSocketImpl {
public:
    explicit CSslSocketImpl(const TString& extraCaFile = TString())
    {
        InitialiseTlsLibrary();
        m_Context = SSL_CTX_new(TLS_client_method());
        if (m_Context == nullptr)
            return;
        bool extraLoaded = true;
        X509_STORE* store = SharedCertificateStore(extraCaFile.ToAnsi(), &extraLoaded);
        if (store != nullptr)
            SSL_CTX_set1_cert_store(m_Context, store);
        if (!extraLoaded)
            NetLog(4, TString(L"Could not load the CA certificates of ") + extraCaFile);
        // A peer that closes the connection without a close notification (common among FTP servers)
        // ends the session like one that sends it.
        SSL_CTX_set_options(m_Context, SSL_OP_IGNORE_UNEXPECTED_EOF);
        SSL_CTX_set_mode(m_Context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        m_Connection = SSL_new(m_Context);
        if (m_Connection != nullptr)
            SSL_set_ex_data(m_Connection, g_ImplIndex, this);
    }
    ~CSslSocketImpl() { Free(); }
    CSslSocketImpl(const CSslSocketImpl&) = delete;
    CSslSocketImpl& operator=(const CSslSocketImpl&) = delete;

    void Free()
    {
        if (m_Connection != nullptr)
            SSL_free(m_Connection);
        if (m_Context != nullptr)
            SSL_CTX_free(m_Context);
        m_Connection = nullptr;
        m_Context = nullptr;
        m_Established = false;
    }

    // Collects every verification failure of the chain and name checks; the handshake goes on, and
    // the trust decision is taken once it has completed.
    static int OnVerify(int ok, X509_STORE_CTX* store)
    {
        if (ok)
            return 1;
        auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
        auto* self = ssl ? static_cast<CSslSocketImpl*>(SSL_get_ex_data(ssl, g_ImplIndex)) : nullptr;
        int error = X509_STORE_CTX_get_error(store);
        if (self != nullptr && std::find(self->m_VerifyErrors.begin(), self->m_VerifyErrors.end(), error) == self->m_VerifyErrors.end())
            self->m_VerifyErrors.push_back(error);
        return 1;
    }

    SSL_CTX* m_Context = nullptr;
    SSL* m_Connection = nullptr;
    bool m_Established = false;
    std::vector<int> m_VerifyErrors;
};

TString CertificateProblemText(int verifyError)
{
    switch (verifyError) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        return kCertificateSelfSigned;
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return kCertificateChainSelfSigned;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return kCertificateExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return kCertificateNotYetValid;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return kCertificateIssuerUnknown;
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_INVALID_CA:
        return kCertificateIssuerUntrusted;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return kCertificateNameMismatch;
    default:
        return TString(X509_verify_cert_error_string(verifyError));
    }
}

TString FormatFingerprint(const unsigned char* digest, std::size_t length)
{
    std::string text;
    char pair[4];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
        text += pair;
    }
    return TString(text);
}

CSslSocket::CSslSocket() : m_Ssl(std::make_shared<CSslSocketImpl>()) {}

CSslSocket::CSslSocket(const CSslSocket& other)
    : CIpSocket(other),
      m_Ssl(other.m_Ssl),
      m_Trust(other.m_Trust),
      m_PeerHost(other.m_PeerHost),
      m_PeerPort(other.m_PeerPort),
      m_HandshakeTimeout(other.m_HandshakeTimeout),
      m_TlsError(other.m_TlsError),
      m_PeerFingerprint(other.m_PeerFingerprint),
      m_Refusal(other.m_Refusal)
{
}

CSslSocket& CSslSocket::operator=(const CSslSocket& other)
{
    if (this == &other)
        return *this;
    if (m_Ssl != other.m_Ssl && m_Ssl.use_count() == 1)
        CloseTls();  // the close notification goes out while our connection is still open
    CIpSocket::operator=(other);
    m_Ssl = other.m_Ssl;
    m_Trust = other.m_Trust;
    m_PeerHost = other.m_PeerHost;
    m_PeerPort = other.m_PeerPort;
    m_HandshakeTimeout = other.m_HandshakeTimeout;
    m_TlsError = other.m_TlsError;
    m_PeerFingerprint = other.m_PeerFingerprint;
    m_Refusal = other.m_Refusal;
    return *this;
}

CSslSocket::~CSslSocket()
{
    // The TLS session ends before the release of the socket implementation closes the connection.
    if (m_Ssl && m_Ssl.use_count() == 1)
        CloseTls();
}

void CSslSocket::SetPeerName(const TString& host, int port)
{
    m_PeerHost = host;
    m_PeerPort = port;
}

void CSslSocket::CloseTls()
{
    if (!m_Ssl)
        return;
    if (m_Ssl->m_Connection != nullptr && m_Ssl->m_Established && GetHandle() != INVALID_SOCKET) {
        const DWORD saved = GetLastError();
        ERR_clear_error();
        SSL_shutdown(m_Ssl->m_Connection);  // sends the close notification; the peer's is not awaited
        ERR_clear_error();
        // Bytes left unread (TLS 1.3 session tickets, a late reply) would make the close send a reset,
        // which can overtake the close notification and the last data at the peer: read them away.
        char discard[4096];
        for (int i = 0; i < 256 && ::recv(GetHandle(), discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
        }
        SetLastError(saved);
    }
    m_Ssl->Free();
}

void CSslSocket::Close()
{
    CloseTls();
    CloseDescriptor();
}

void CSslSocket::Attach(SOCKET handle)
{
    Close();
    GetHandle() = handle;
    m_Ssl = std::make_shared<CSslSocketImpl>(m_Trust.extraCaFile);
    if (m_Ssl->m_Connection != nullptr && handle != INVALID_SOCKET)
        SetSocket(m_Ssl->m_Connection, handle);
}

bool CSslSocket::CreateSocket(int family)
{
    CloseTls();
    bool created = CIpSocket::CreateSocket(family);
    m_Ssl = std::make_shared<CSslSocketImpl>(m_Trust.extraCaFile);
    return created;
}

std::size_t CSslSocket::PendingBytes() const
{
    if (!m_Ssl || m_Ssl->m_Connection == nullptr || !m_Ssl->m_Established)
        return 0;
    return static_cast<std::size_t>(std::max(0, SSL_pending(m_Ssl->m_Connection)));
}

TString CSslSocket::GetProtocolVersion() const
{
    if (!m_Ssl || m_Ssl->m_Connection == nullptr || !m_Ssl->m_Established)
        return TString();
    return TString(SSL_get_version(m_Ssl->m_Connection));
}

ssize_t CSslSocket::RawReceive(void* buffer, std::size_t size)
{
    if (!m_Ssl || m_Ssl->m_Connection == nullptr || !m_Ssl->m_Established) {
        SetLastError(ENOTCONN);
        return -1;
    }
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(m_Ssl->m_Connection, buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (n > 0)
        return n;
    switch (SSL_get_error(m_Ssl->m_Connection, n)) {
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        SetLastError(EAGAIN);
        return -1;
    case SSL_ERROR_SYSCALL:
        if (errno == 0)
            return 0;
        SetLastErrorFromErrno();
        return -1;
    default:
        NetLog(4, TString(L"TLS error while receiving: ") + LastTlsLibraryError());
        SetLastError(EPROTO);
        return -1;
    }
}

ssize_t CSslSocket::RawSend(const void* buffer, std::size_t length)
{
    if (!m_Ssl || m_Ssl->m_Connection == nullptr || !m_Ssl->m_Established) {
        SetLastError(ENOTCONN);
        return -1;
    }
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(m_Ssl->m_Connection, buffer, static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
    if (n > 0)
        return n;
    switch (SSL_get_error(m_Ssl->m_Connection, n)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        SetLastError(EAGAIN);
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        SetLastError(EPIPE);
        return -1;
    case SSL_ERROR_SYSCALL:
        if (errno == 0)
            SetLastError(EPIPE);
        else
            SetLastErrorFromErrno();
        return -1;
    default:
        NetLog(4, TString(L"TLS error while sending: ") + LastTlsLibraryError());
        SetLastError(EPROTO);
        return -1;
    }
}

bool CSslSocket::StartTls(CInetSocket& plain)
{
    m_TlsError = TString();
    m_PeerFingerprint = TString();
    m_Refusal.reset();
    m_Ssl = std::make_shared<CSslSocketImpl>(m_Trust.extraCaFile);
    SSL* ssl = m_Ssl->m_Connection;
    const SOCKET fd = plain.GetHandle();

    auto fail = [&](const TString& why, DWORD code) {
        m_TlsError = why;
        NetLog(4, TString(L"Could not start TLS: ") + why);
        m_Ssl->Free();
        if (fd != INVALID_SOCKET)
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        SetLastError(code);
        return false;
    };

    if (ssl == nullptr)
        return fail(TString(L"the TLS library could not make a session: ") + LastTlsLibraryError(), ENOMEM);
    plain.SetBlocking();
    if (fd == INVALID_SOCKET || !SetSocket(ssl, fd))
        return fail(L"there is no connection to secure", ENOTCONN);

    // The name the certificate must carry: the one the user connected to, else the peer's address.
    TString host = m_PeerHost;
    int port = m_PeerPort;
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if ((host.IsEmpty() || port == 0) && ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            CInetAddress peer = SocketAddressToText(reinterpret_cast<sockaddr*>(&address), length);
            if (host.IsEmpty())
                host = peer.GetHost();
            if (port == 0)
                port = peer.GetPort();
        }
    }
    const std::string hostName = host.ToAnsi();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (IsIpLiteral(hostName)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, hostName.c_str());
    } else if (!hostName.empty()) {
        X509_VERIFY_PARAM_set1_host(param, hostName.c_str(), 0);
        SSL_set_tlsext_host_name(ssl, hostName.c_str());
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, &CSslSocketImpl::OnVerify);

    // The handshake runs on a non-blocking descriptor so that the time-out and stop requests hold.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    using Clock = std::chrono::steady_clock;
    const auto deadline = m_HandshakeTimeout == INFINITE
                              ? Clock::time_point::max()
                              : Clock::now() + std::chrono::milliseconds(m_HandshakeTimeout);
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int rc = SSL_connect(ssl);
        if (rc == 1)
            break;
        const int reason = SSL_get_error(ssl, rc);
        int mode;
        if (reason == SSL_ERROR_WANT_READ) {
            mode = kReadable;
        } else if (reason == SSL_ERROR_WANT_WRITE) {
            mode = kWritable;
        } else if (reason == SSL_ERROR_SYSCALL || (reason == SSL_ERROR_SSL && ERR_peek_last_error() == 0)) {
            if (plain.IsStopRequested())
                return fail(L"the handshake was stopped on request", ECANCELED);
            return fail(errno != 0 ? TString(L"the handshake failed: ") + GetErrorText(static_cast<DWORD>(errno))
                                   : TString(L"the server closed the connection during the handshake"),
                        errno != 0 ? static_cast<DWORD>(errno) : static_cast<DWORD>(ECONNRESET));
        } else {
            return fail(TString(L"the handshake failed: ") + LastTlsLibraryError(), EPROTO);
        }
        DWORD left = INFINITE;
        if (m_HandshakeTimeout != INFINITE) {
            auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            left = static_cast<DWORD>(std::clamp<long long>(rest, 0, INT_MAX));
        }
        const bool ready = left != 0 && plain.WaitForReady(mode, left);
        if (plain.IsStopRequested())
            return fail(L"the handshake was stopped on request", ECANCELED);
        if (!ready)
            return fail(TString(L"the handshake did not complete within ") + TString::FromInt64(m_HandshakeTimeout) + L" ms",
                        ETIMEDOUT);
    }
    m_Ssl->m_Established = true;

    // The trust decision: verification result first, then the remembered pins and the question.
    SCertificateQuestion question;
    question.host = host;
    question.port = port;
    X509* certificate = SSL_get0_peer_certificate(ssl);
    if (certificate != nullptr) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (X509_digest(certificate, EVP_sha256(), digest, &length) == 1)
            question.fingerprint = FormatFingerprint(digest, length);
        question.subject = NameLine(X509_get_subject_name(certificate));
        question.issuer = NameLine(X509_get_issuer_name(certificate));
        question.validFrom = TimeText(X509_get0_notBefore(certificate));
        question.validUntil = TimeText(X509_get0_notAfter(certificate));
    } else {
        question.reasons.push_back(kCertificateMissing);
    }
    std::vector<int> errors = m_Ssl->m_VerifyErrors;
    const long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK && std::find(errors.begin(), errors.end(), static_cast<int>(result)) == errors.end())
        errors.push_back(static_cast<int>(result));
    // Errors that our words name alike (an issuer not found, a leaf that cannot be verified) give one reason.
    for (int error : errors) {
        const TString reason = CertificateProblemText(error);
        if (std::find(question.reasons.begin(), question.reasons.end(), reason) == question.reasons.end())
            question.reasons.push_back(reason);
    }
    m_PeerFingerprint = question.fingerprint;

    TString refusalText;
    auto refusal = std::make_shared<SCertificateRefusal>();
    if (!DecideCertificateTrust(m_Trust, question, &refusalText, refusal.get())) {
        ERR_clear_error();
        SSL_shutdown(ssl);
        m_TlsError = refusalText;
        m_Refusal = std::move(refusal);
        m_Ssl->Free();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        SetLastError(EACCES);
        return false;
    }

    // A stop requested while the trust question waited for the user ends the connection here.
    if (plain.IsStopRequested())
        return fail(L"the handshake was stopped on request", ECANCELED);

    // This socket takes the connection over; the descriptor stays non-blocking for the TLS calls.
    CloseDescriptor();
    GetHandle() = fd;
    plain.ReleaseHandle();
    if (auto* ip = dynamic_cast<CIpSocket*>(&plain))
        m_Family = ip->GetAddressFamily();
    NetLog(3, TString(L"TLS session established: ") + GetProtocolVersion() + L" " + TString(SSL_get_cipher_name(ssl)));
    SetLastError(ERROR_SUCCESS);
    return true;
}

} // namespace plib
