/*
 * Runs the built corvane-sshident program as a child process against the fixture's local sshd.
 * Checks that it prints the server identification line, and checks its exit status for a failed
 * name lookup and for bad arguments.
 */
#include "support/peers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string Tool()
{
    // The environment variable overrides the directory fixed at build time.
    const char* bin = std::getenv("CORVANE_BINARY_DIR");
    return std::string(bin ? bin : CORVANE_TEST_BINARY_DIR) + "/bin/corvane-sshident";
}

class SshIdentTool : public testsupport::CSshdFixture
{
};

TEST_F(SshIdentTool, PrintsTheServerIdentificationLine)
{
    std::string output;
    int status = testsupport::RunProgram({Tool(), "127.0.0.1", std::to_string(Server().Port())}, &output);
    EXPECT_EQ(0, status) << output;
    EXPECT_EQ(0u, output.rfind("SSH-2.0-OpenSSH", 0)) << output;
}

TEST_F(SshIdentTool, ReportsAFailedConnectionAndBadArguments)
{
    std::string output;
    // The empty label in the name makes the lookup fail, giving exit 1. An unknown proxy type
    // gives exit 2.
    EXPECT_EQ(1, testsupport::RunProgram({Tool(), "no-such-host..invalid", "22"}, &output));
    EXPECT_NE(std::string::npos, output.find("Error resolving connect-to address")) << output;
    EXPECT_EQ(2, testsupport::RunProgram({Tool(), "127.0.0.1", "--proxy", "gopher", "127.0.0.1:1"}, &output));
}

}  // namespace
