// Field-by-field comparison of saved-server records for the tests of the record and the list file.
#pragma once

#include "transfer/registered_server.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane_test {

inline std::string U8(const plib::TString& t) { return t.ToUtf8(); }

// `read` came back from a file (true) or is a copy (false): a file never gives InitialLocalPath back.
inline void ExpectSameSaved(const CRegisteredFtpServer& read, const CRegisteredFtpServer& written, bool fromFile = true) {
    EXPECT_EQ(U8(read.Name), U8(written.Name));
    EXPECT_EQ(U8(read.Address), U8(written.Address));
    EXPECT_EQ(U8(read.Type), U8(written.Type));
    EXPECT_EQ(U8(read.UserName), U8(written.UserName));
    EXPECT_EQ(U8(read.Password), U8(written.Password));
    EXPECT_EQ(U8(read.DefaultRemotePath), U8(written.DefaultRemotePath));
    if (fromFile)
        EXPECT_TRUE(read.InitialLocalPath.IsEmpty()) << "never saved";
    else
        EXPECT_EQ(U8(read.InitialLocalPath), U8(written.InitialLocalPath));
    EXPECT_EQ(U8(read.Description), U8(written.Description));
    EXPECT_EQ(read.Timeout, written.Timeout);
    EXPECT_EQ(U8(read.LocalPathToServer), U8(written.LocalPathToServer));
    EXPECT_EQ(U8(read.DataConnectionMode), U8(written.DataConnectionMode));
    ASSERT_EQ(read.BookmarkFolders.size(), written.BookmarkFolders.size());
    for (std::size_t i = 0; i < read.BookmarkFolders.size(); ++i) {
        EXPECT_EQ(U8(read.BookmarkFolders[i].Name), U8(written.BookmarkFolders[i].Name));
        EXPECT_EQ(U8(read.BookmarkFolders[i].LocalPath), U8(written.BookmarkFolders[i].LocalPath));
        EXPECT_EQ(U8(read.BookmarkFolders[i].RemotePath), U8(written.BookmarkFolders[i].RemotePath));
    }
}

}  // namespace corvane_test
