// The program's folder is the folder of the running executable, with a trailing "/".
#include "language/program_folder.h"

#include "support/tstring_printer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>

TEST(ProgramFolderTest, IsTheFolderOfTheRunningExecutable)
{
    char buffer[PATH_MAX] = {};
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    ASSERT_GT(length, 0);
    const std::string executable(buffer, static_cast<std::size_t>(length));
    const plib::TString folder = GetProgramFolder();
    EXPECT_EQ(folder, plib::TString(executable.substr(0, executable.rfind('/') + 1)));
    EXPECT_EQ(folder.Substr(folder.Length() - 1), plib::TString(L"/"));
    EXPECT_EQ(::access((folder.ToUtf8() + "test_app_program_folder_test").c_str(), X_OK), 0);
}
