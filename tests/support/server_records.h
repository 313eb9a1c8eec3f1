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

namespace testsupport {

// ProFTPD over plain FTP as alice at "127.0.0.1:<FTP port>", reply time-out 5 s; every other field
// as a new record has it (data connection mode "Auto", remote folder "/").
inline CRegisteredFtpServer ProftpdRecord(const CProftpdServer& server, const std::string& name = "proftpd")
{
    CRegisteredFtpServer record;
    record.Name = plib::TString::FromUtf8(name);
    record.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(server.FtpPort()));
    record.Type = Ftp::PlainFtpText();
    record.UserName = plib::TString::FromUtf8(server.Alice().name);
    record.Password = plib::TString::FromUtf8(server.Alice().password);
    record.Timeout = 5;
    return record;
}

// sshd over SFTP as the system test account at "127.0.0.1:<port>", reply time-out 5 s; every other
// field as a new record has it.
inline CRegisteredFtpServer SshdRecord(const CSshdServer& server, const std::string& name = "sshd")
{
    CRegisteredFtpServer record;
    record.Name = plib::TString::FromUtf8(name);
    record.Address = plib::TString::FromUtf8("127.0.0.1:" + std::to_string(server.Port()));
    record.Type = Ftp::SecureFtpText();
    record.UserName = plib::TString::FromUtf8(server.User().name);
    record.Password = plib::TString::FromUtf8(server.User().password);
    record.Timeout = 5;
    return record;
}

// Writes a known-hosts file that trusts every host key of `server` at "[127.0.0.1]:<port>".
inline void WriteKnownHosts(const CSshdServer& server, const std::filesystem::path& file)
{
    std::ofstream known(file);
    for (const SHostKey& key : server.HostKeys())
        known << "[127.0.0.1]:" << server.Port() << " " << key.algorithm << " " << key.publicKeyBase64 << "\n";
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
