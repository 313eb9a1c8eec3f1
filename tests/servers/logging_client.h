// A client that connects nowhere, for the log window's tests and benchmark: they only log to its
// logger.
#pragma once

#include "transfer/ftp_client_interface.h"

#include <string>
#include <vector>

namespace logtest {

class CLoggingClient : public Ftp::IClient {
public:
    ~CLoggingClient() override { Stop(60000); }
    Ftp::ErrorCode Connect(const plib::CInetAddress&, const plib::TString&, const plib::TString&) override { return {}; }
    Ftp::ErrorCode ListFiles(const plib::TString&, std::vector<WIN32_FIND_DATAW>&) override { return {}; }
    Ftp::ErrorCode Upload(const plib::TString&, const plib::TString&, std::uint64_t) override { return {}; }
    Ftp::ErrorCode Download(const plib::TString&, const plib::TString&) override { return {}; }
    Ftp::ErrorCode CreateDirectory(const plib::TString&) override { return {}; }
    Ftp::ErrorCode RemoveDirectory(const plib::TString&) override { return {}; }
    Ftp::ErrorCode DeleteFile(const plib::TString&) override { return {}; }
    Ftp::ErrorCode Rename(const plib::TString&, const plib::TString&) override { return {}; }
    Ftp::ErrorCode SetTransferType(bool) override { return {}; }

    void Say(int level, const std::string& text) { GetLogger()->Write(level, plib::TString::FromUtf8(text)); }
};

} // namespace logtest
