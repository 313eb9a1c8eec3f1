// Saved-server records for the harness's servers, as the server list would hold them, and the
// factory's clients made from them with a known-hosts file of the test's own. Header only: the
// tests that use it link the transfer clients; the harness library does not.
#pragma once

#include "support/peers.h"
#include "transfer/clients/client_factory.h"
#include "transfer/clients/sftp_client.h"
#include "transfer/registered_server.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// A record `name` of type `type` for `user` at "127.0.0.1:<port>", reply time-out 5 s; every other
// field as a new record has it (data connection mode "Auto", remote folder "/").
inline CRegisteredFtpServer LoopbackRecord(const std::string& name, int port, const plib::TString& type,
                                           const SPeerUser& user)
{
    CRegisteredFtpServer record;
    record.Name = plib::TString::FromUtf8(name);
    record.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(port));
    record.Type = type;
    record.UserName = plib::TString::FromUtf8(user.name);
    record.Password = plib::TString::FromUtf8(user.password);
    record.Timeout = 5;
    return record;
}

// ProFTPD over plain FTP as alice at "127.0.0.1:<ftpPort>" (a process that has only the port, such
// as a second test process, names it); otherwise as LoopbackRecord.
inline CRegisteredFtpServer ProftpdRecord(int ftpPort, const std::string& name = "proftpd")
{
    return LoopbackRecord(name, ftpPort, Ftp::PlainFtpText(), CProftpdServer::Alice());
}

inline CRegisteredFtpServer ProftpdRecord(const CProftpdServer& server, const std::string& name = "proftpd")
{
    return ProftpdRecord(server.FtpPort(), name);
}

// As ProftpdRecord, with passive data connections (what the pane and window tests open).
inline CRegisteredFtpServer PassiveProftpdRecord(int ftpPort, const std::string& name = "proftpd")
{
    CRegisteredFtpServer record = ProftpdRecord(ftpPort, name);
    record.DataConnectionMode = L"Passive";
    return record;
}

inline CRegisteredFtpServer PassiveProftpdRecord(const CProftpdServer& server, const std::string& name = "proftpd")
{
    return PassiveProftpdRecord(server.FtpPort(), name);
}

// sshd over SFTP as the system test account at "127.0.0.1:<port>"; otherwise as LoopbackRecord.
inline CRegisteredFtpServer SshdRecord(const CSshdServer& server, const std::string& name = "sshd")
{
    return LoopbackRecord(name, server.Port(), Ftp::SecureFtpText(), server.User());
}

// Writes a known-hosts file that trusts every key of `keys` at "[127.0.0.1]:<port>"; with `append`,
// adds them to the file's lines.
inline void WriteKnownHostKeys(const std::vector<SHostKey>& keys, const std::filesystem::path& file, int port,
                               bool append = false)
{
    std::ofstream known(file, append ? std::ios::app : std::ios::trunc);
    for (const SHostKey& key : keys)
        known << "[127.0.0.1]:" << port << " " << key.algorithm << " " << key.publicKeyBase64 << "\n";
}

// Writes a known-hosts file that trusts every host key of `server` at "[127.0.0.1]:<port>", the
// server's own port unless another is given (a relay's in front of it).
inline void WriteKnownHosts(const CSshdServer& server, const std::filesystem::path& file, int port = 0)
{
    WriteKnownHostKeys(server.HostKeys(), file, port ? port : server.Port());
}

// The factory's client for `record`; an SFTP client reads and writes its known hosts in
// `knownHosts` (when not empty) instead of the user's file.
inline std::shared_ptr<Ftp::CClientEx> CreateClientWithKnownHosts(const CRegisteredFtpServer& record,
                                                                  const std::string& knownHosts)
{
    std::shared_ptr<Ftp::CClientEx> client = Ftp::CreateClientForServer(record);
    if (auto sftp = std::dynamic_pointer_cast<Ftp::CSftpClient>(client->GetInnerClient()); sftp && !knownHosts.empty())
        sftp->SetKnownHostsPath(plib::TString::FromUtf8(knownHosts));
    return client;
}

}  // namespace testsupport
