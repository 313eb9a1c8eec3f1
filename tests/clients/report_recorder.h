// A handler for the wrapper tests that records the connect and listing reports it receives.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "transfer/ftp_client_interface.h"

namespace clienttest {

class CCodeRecorder : public Ftp::IClientHandler
{
public:
    void OnConnect(Ftp::ErrorCode r, const plib::CInetAddress&, const plib::TString&, const plib::TString&) override { Add("connect", r.code); }
    void OnListFiles(Ftp::ErrorCode r, const plib::TString&, const std::vector<WIN32_FIND_DATAW>&) override { Add("list", r.code); }
    // The reports so far (what, code), oldest first; the record starts empty again.
    std::vector<std::pair<std::string, int>> Take()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return std::move(m_Reports);
    }

private:
    void Add(const char* what, int code)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Reports.emplace_back(what, code);
    }
    std::mutex m_Lock;
    std::vector<std::pair<std::string, int>> m_Reports;
};

}  // namespace clienttest
