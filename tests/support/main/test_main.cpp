// The main of every test program: the program's own world first (support/test_world.h), then the
// tests.
#include "support/test_world.h"

#include <gtest/gtest.h>

// LeakSanitizer (the sanitizer tree): fontconfig keeps a little of its configuration for the life
// of the process once a widget has drawn text, and never frees it. That is the library's, not ours.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

int main(int argc, char** argv)
{
    testsupport::EnterTestWorld();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    testsupport::LeaveTestWorld();
    return result;
}
