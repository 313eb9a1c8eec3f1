// A client that connects nowhere, for the log window's tests and benchmark: they only log to its
// logger.
#pragma once

#include "../support/stub_client.h"

#include <string>

namespace logtest {

class CLoggingClient : public testsupport::CStubClient {
public:
    void Say(int level, const std::string& text) { GetLogger()->Write(level, plib::TString::FromUtf8(text)); }
};

} // namespace logtest
