// How a test says that the machine lacks what it needs (a server, a display, a tool): under CI (the environment variable CI set, and neither empty
// nor "0" nor "false") a test that cannot run because the machine lacks what it needs fails with the
// reason; elsewhere it is skipped with the reason:
//
//     if (!xvfb.Started()) SKIP_OR_FAIL_UNDER_CI() << "no Xvfb";
//
// A test that runs only as the second half of another (started by it as a child process) has a
// suite name ending in "ChildHalf"; such tests are not registered with CTest.
#pragma once

#include <gtest/gtest.h>

namespace testsupport {

// True when the tests run under CI (see above).
bool RunsUnderCi();

// The result type and the message head for a test that lacks what it needs.
::testing::TestPartResult::Type MissingResultType();
const char* MissingMessage();

}  // namespace testsupport

// Skips the current test, or fails it under CI; stream the reason into it. Like GTEST_SKIP, it returns
// from the current function.
#define SKIP_OR_FAIL_UNDER_CI() \
    return GTEST_MESSAGE_(::testsupport::MissingMessage(), ::testsupport::MissingResultType())
