// Collects the problem reports (log lines of the base library) made while an object of it lives.
#pragma once

#include "base/report_hook.h"
#include "base/tstring.h"

#include <string>
#include <vector>

namespace corvane_test {

class CProblemCapture {
public:
    CProblemCapture() {
        Reports().clear();
        m_Previous = plib::SetProblemReportHook(&CProblemCapture::Hook);
    }
    ~CProblemCapture() { plib::SetProblemReportHook(m_Previous); }
    CProblemCapture(const CProblemCapture&) = delete;
    CProblemCapture& operator=(const CProblemCapture&) = delete;

    // "<level> <text>" per report, in order.
    static std::vector<std::string>& Reports() {
        static std::vector<std::string> reports;
        return reports;
    }
    static std::string All() {
        std::string all;
        for (const std::string& r : Reports()) all += r + "\n";
        return all;
    }

private:
    static void Hook(int level, const plib::TString& text) { Reports().push_back(std::to_string(level) + " " + text.ToUtf8()); }
    plib::ProblemReportHook m_Previous;
};

}  // namespace corvane_test
