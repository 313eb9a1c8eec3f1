// The main of every test program: the program's own world first (support/test_world.h), then the
// tests.
#include "support/test_world.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testsupport::EnterTestWorld();
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    testsupport::LeaveTestWorld();
    return result;
}
