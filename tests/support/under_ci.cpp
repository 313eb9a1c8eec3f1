/*
 * Decides from the CI environment variable whether a test that lacks a server, display or tool
 * fails fatally or is skipped, and gives the matching message head.
 */
#include "support/under_ci.h"

#include <cstdlib>
#include <string>

namespace testsupport {

bool RunsUnderCi()
{
    const char* value = std::getenv("CI");
    if (!value)
        return false;
    const std::string text = value;
    // Only an empty value, "0" or "false" count as not under CI; any other value, such as "1" or
    // "true", counts as CI.
    return !text.empty() && text != "0" && text != "false";
}

::testing::TestPartResult::Type MissingResultType()
{
    return RunsUnderCi() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

const char* MissingMessage()
{
    return RunsUnderCi() ? "Failed: under CI a test may not skip for want of a server, display or tool"
                         : "Skipped";
}

}  // namespace testsupport
