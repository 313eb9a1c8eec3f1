// What the server list export and import tests share: readers of lists of saved servers.
#pragma once

#include "../transfer/server_record_checks.h"
#include "transfer/server_list.h"

#include <string>
#include <vector>

namespace servertest {

// The Names of the records in order, as UTF-8.
inline std::vector<std::string> Names(const std::vector<CRegisteredFtpServer>& servers)
{
    std::vector<std::string> names;
    for (const CRegisteredFtpServer& server : servers)
        names.push_back(corvane_test::U8(server.Name));
    return names;
}

// The server list file as it is now.
inline std::vector<CRegisteredFtpServer> Saved()
{
    std::vector<CRegisteredFtpServer> servers;
    LoadRegisteredServers(servers);
    return servers;
}

} // namespace servertest
