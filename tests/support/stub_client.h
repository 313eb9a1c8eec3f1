// A client that connects nowhere: every operation succeeds at once without a report. Tests derive
// from it and override only the operations they script (a derived class with members of its own
// stops the worker in its own destructor, before they go); the log window's tests use it as is to
// have a client whose logger they write to.
#pragma once

#include "transfer/ftp_client_interface.h"

#include <cstdint>
#include <vector>

namespace testsupport {

class CStubClient : public Ftp::IClient {
public:
    ~CStubClient() override { Stop(60000); }

    Ftp::ErrorCode Connect(const plib::CInetAddress&, const plib::TString&, const plib::TString&) override { return {}; }
    Ftp::ErrorCode ListFiles(const plib::TString&, std::vector<WIN32_FIND_DATAW>&) override { return {}; }
    Ftp::ErrorCode Upload(const plib::TString&, const plib::TString&, std::uint64_t) override { return {}; }
    Ftp::ErrorCode Download(const plib::TString&, const plib::TString&) override { return {}; }
    Ftp::ErrorCode CreateDirectory(const plib::TString&) override { return {}; }
    Ftp::ErrorCode RemoveDirectory(const plib::TString&) override { return {}; }
    Ftp::ErrorCode DeleteFile(const plib::TString&) override { return {}; }
    Ftp::ErrorCode Rename(const plib::TString&, const plib::TString&) override { return {}; }
    Ftp::ErrorCode SetTransferType(bool) override { return {}; }
};

}  // namespace testsupport
