// The client factory: a saved-server record becomes the wrapped client that every caller holds.
#pragma once

#include <memory>

#include "transfer/clients/client_ex.h"
#include "transfer/registered_server.h"

namespace Ftp {

// The client for the record, wrapped in a CClientEx whose reconnect budget is the general option
// ReconnectRetryCount as read now. An empty Name gives the local client; otherwise the Type chooses:
// "Plain FTP", "Explicit FTPS", "Implicit FTPS", "Secure FTP", any other text the plain FTP client (in
// automatic data connection mode). Every client gets the record's Timeout times 1000 as its reply
// time-out. Does not connect; never fails.
std::shared_ptr<CClientEx> CreateClientForServer(const CRegisteredFtpServer& server);

// The unwrapped client of CreateClientForServer, with its data connection mode and reply time-out.
std::shared_ptr<IClient> CreateInnerClientForServer(const CRegisteredFtpServer& server);

// How the listings of the record's client hold an entry's last-write time: true where it is the
// moment itself in UTC (the local client, "Secure FTP": the server sends seconds since 1970 UTC),
// false where it is the date and time an FTP server printed, in a zone the server does not name,
// held as it stands (as if it were UTC). A pane shows the first in local time, the second as it is.
bool ListsTimesInUtc(const CRegisteredFtpServer& server);

// 22 for "Secure FTP", 990 for "Implicit FTPS", 21 for any other text.
int GetDefaultPort(const plib::TString& type);

// The two records are one server for a log-in: the same Type (protocol and security), the same host
// (letter case aside) and port (the type's default port where the Address names none), and the same
// user name. Names, passwords, folders and the other settings do not count.
bool IsSameServer(const CRegisteredFtpServer& a, const CRegisteredFtpServer& b);

// The data connection mode number of a DataConnectionMode text: "Passive" 0, "Active" 1, else 2.
int DataConnectionModeFromText(const plib::TString& text);

const plib::TString& ActiveModeText();
const plib::TString& PassiveModeText();
const plib::TString& ExplicitFtpsText();
const plib::TString& ImplicitFtpsText();
const plib::TString& SecureFtpText();
const plib::TString& PlainFtpText();

}  // namespace Ftp
