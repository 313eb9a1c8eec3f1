// corvane-test: sanitize
// Request calls of the SFTP engine against OpenSSH's sftp-server over pipes (no SSH).
#include "sftp_test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

using namespace sftptest;
using namespace SFTP;
namespace fs = std::filesystem;

namespace {

// Every wait on the server is bounded by this value, so a server that stops answering fails the
// test instead of hanging it.
constexpr int kTimeout = 10000;

// openStatus comes from OpenDir; endStatus is the first ReadDir status that was not SSH_FX_OK;
// batches counts the ReadDir replies that did carry names. entries is keyed by the narrowed file
// name, so a name that came twice keeps only its last entry.
struct Listing {
    SftpStatus openStatus;
    SftpStatus endStatus;
    int batches = 0;
    std::map<std::string, NameEntryW> entries;
};

// Opens the folder, reads batches until the server answers with a status other than OK, then
// closes the handle. If the open fails, it returns at once with endStatus left default and no
// batches or entries.
Listing ListFolder(SftpcManager2& manager, const ucs2string& path) {
    Listing listing;
    ByteString handle;
    listing.openStatus = manager.OpenDir(path, handle, kTimeout);
    if (listing.openStatus.code != SSH_FX_OK)
        return listing;
    // The server ends a listing with a status rather than an empty batch, so this loop stops only
    // on the first non-OK status: SSH_FX_EOF on a normal end, or an error.
    for (;;) {
        std::vector<NameEntryW> batch;
        SftpStatus status = manager.ReadDir(handle, batch, kTimeout);
        if (status.code != SSH_FX_OK) {
            listing.endStatus = status;
            break;
        }
        ++listing.batches;
        for (auto& e : batch)
            listing.entries[Narrow(e.fileName)] = e;
    }
    // The close is awaited so that the handle is released before the next request, but its outcome
    // is neither checked nor reported.
    ResponseEvent closed;
    manager.PostClose(handle, closed);
    closed.Wait(kTimeout);
    return listing;
}

// Turns the posted STAT into a status. A wait that runs out gives SSH_FX_TIMEOUT, and a status
// reply is returned as it came. Otherwise the reply's attributes fill attrs and the default status
// is returned, which callers compare with SSH_FX_OK. attrs is left untouched on any failure.
SftpStatus StatPath(SftpcManager2& manager, const ucs2string& path, FileAttributes& attrs) {
    ResponseEvent event;
    manager.PostStat(path, event);
    if (!event.Wait(kTimeout))
        return SftpStatus(SSH_FX_TIMEOUT, {}, {});
    if (auto* status = event.GetStatus())
        return *status;
    // Any reply to STAT that is not a status is taken to be an attributes reply.
    attrs = static_cast<AttrsResponse*>(event.GetResponse())->attrs;
    return SftpStatus();
}

} // namespace

TEST(SftpServerOverPipes, NegotiatesVersionThreeWhenFourIsOffered) {
    SftpServer server;
    ASSERT_TRUE(server.negotiated);
    EXPECT_EQ(server.manager->GetVersion(), 3u);
    EXPECT_EQ(server.manager->GetServerNewline(), "\r\n");
    EXPECT_TRUE(server.manager->IsPeerOpenSsh());
}

TEST(SftpServerOverPipes, ListsAPreparedFolderInSeveralBatchesWithTypesSizesTimesAndUtf8Names) {
    SftpServer server;
    ASSERT_TRUE(server.negotiated);
    fs::path folder = server.dir.Path() / "listing";
    fs::create_directories(folder / "sub");
    // File i holds i * 10 bytes, so file7.bin is 70 bytes. A hundred and twenty names are enough
    // for the server to split the listing into more than one batch.
    for (int i = 0; i < 120; ++i)
        server.dir.WriteFile("listing/file" + std::to_string(i) + ".bin", std::string(i * 10, 'x'));
    // A name outside ASCII, whose UTF-8 bytes must come back as the wide name checked below.
    const std::string utf8Name = "gr\xC3\xBC\xC3\x9F" "e-\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt";
    server.dir.WriteFile("listing/" + utf8Name, "hello");
    fs::create_symlink("file1.bin", folder / "link");
    // For utimensat the first entry is the access time and the second is the modification time.
    // This is why modifyTime is expected to be 1234567890 and accessTime 1600000000.
    timespec times[2] = {{1600000000, 0}, {1234567890, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "file7.bin").c_str(), times, 0), 0);

    Listing listing = ListFolder(*server.manager, server.Remote("listing"));
    ASSERT_EQ(listing.openStatus.code, SSH_FX_OK);
    EXPECT_EQ(listing.endStatus.code, SSH_FX_EOF);
    EXPECT_GT(listing.batches, 1);
    EXPECT_EQ(listing.entries.size(), 123u);   // 120 files, sub, link, the UTF-8 name; no "." or ".."
    EXPECT_EQ(listing.entries.count("."), 0u);
    EXPECT_EQ(listing.entries.count(".."), 0u);

    const NameEntryW& file7 = listing.entries.at("file7.bin");
    EXPECT_EQ(file7.attrs.type, SSH_FILEXFER_TYPE_REGULAR);
    EXPECT_TRUE(file7.attrs.hasSize);
    EXPECT_EQ(file7.attrs.size, 70u);
    EXPECT_TRUE(file7.attrs.hasModifyTime);
    EXPECT_EQ(file7.attrs.modifyTime, 1234567890);
    EXPECT_EQ(file7.attrs.accessTime, 1600000000);
    // The long name follows the ls -l form, whose first character is "-" for a regular file.
    EXPECT_EQ(file7.longName.substr(0, 1), u"-");

    EXPECT_EQ(listing.entries.at("sub").attrs.type, SSH_FILEXFER_TYPE_DIRECTORY);
    EXPECT_EQ(listing.entries.at("link").attrs.type, SSH_FILEXFER_TYPE_SYMLINK);

    ASSERT_EQ(listing.entries.count(utf8Name), 1u);
    const NameEntryW& wide = listing.entries.at(utf8Name);
    EXPECT_EQ(wide.fileName, u"gr\u00FC\u00DFe-\u0444\u0430\u0439\u043B.txt");
    EXPECT_EQ(wide.attrs.size, 5u);
}

TEST(SftpServerOverPipes, CreatesRenamesAndRemovesFoldersAndFiles) {
    SftpServer server;
    ASSERT_TRUE(server.negotiated);
    SftpcManager2& m = *server.manager;
    fs::path root = server.dir.Path();

    EXPECT_EQ(m.MakeDirectory(server.Remote("made"), FileAttributes(SSH_FILEXFER_TYPE_DIRECTORY), kTimeout).code, SSH_FX_OK);
    EXPECT_TRUE(fs::is_directory(root / "made"));

    server.dir.WriteFile("made/a.txt", "abc");
    EXPECT_EQ(m.Rename(server.Remote("made/a.txt"), server.Remote("made/b.txt"), kTimeout).code, SSH_FX_OK);
    EXPECT_FALSE(fs::exists(root / "made/a.txt"));
    EXPECT_EQ(server.dir.ReadFile("made/b.txt"), "abc");

    FileAttributes attrs;
    ASSERT_EQ(StatPath(m, server.Remote("made/b.txt"), attrs).code, SSH_FX_OK);
    EXPECT_TRUE(attrs.hasSize);
    EXPECT_EQ(attrs.size, 3u);
    EXPECT_EQ(attrs.type, SSH_FILEXFER_TYPE_REGULAR);

    EXPECT_EQ(m.Remove(server.Remote("made/b.txt"), kTimeout).code, SSH_FX_OK);
    EXPECT_FALSE(fs::exists(root / "made/b.txt"));
    EXPECT_EQ(m.RemoveDirectory(server.Remote("made"), kTimeout).code, SSH_FX_OK);
    EXPECT_FALSE(fs::exists(root / "made"));
}

TEST(SftpServerOverPipes, EachFailedRequestGivesTheServersStatusCodeAndText) {
    SftpServer server;
    ASSERT_TRUE(server.negotiated);
    SftpcManager2& m = *server.manager;
    fs::create_directories(server.dir.Path() / "full");
    server.dir.WriteFile("full/x", "1");
    server.dir.WriteFile("existing", "1");
    server.dir.WriteFile("other", "2");

    struct Case {
        const char* what;
        std::function<SftpStatus()> call;
        uint32_t code;
    };
    // Each lambda captures m and server by reference, and runs its request only when the loop
    // below calls it.
    std::vector<Case> cases = {
        {"rmdir of a missing folder", [&] { return m.RemoveDirectory(server.Remote("nope"), kTimeout); }, SSH_FX_NO_SUCH_FILE},
        {"rmdir of a folder that is not empty", [&] { return m.RemoveDirectory(server.Remote("full"), kTimeout); }, SSH_FX_FAILURE},
        {"remove of a missing file", [&] { return m.Remove(server.Remote("nope"), kTimeout); }, SSH_FX_NO_SUCH_FILE},
        {"mkdir over an existing name", [&] { return m.MakeDirectory(server.Remote("existing"), FileAttributes(), kTimeout); }, SSH_FX_FAILURE},
        {"rename of a missing file", [&] { return m.Rename(server.Remote("nope"), server.Remote("x"), kTimeout); }, SSH_FX_NO_SUCH_FILE},
        {"rename onto an existing file", [&] { return m.Rename(server.Remote("existing"), server.Remote("other"), kTimeout); }, SSH_FX_FAILURE},
        {"opendir of a missing folder", [&] { ByteString h; return m.OpenDir(server.Remote("nope"), h, kTimeout); }, SSH_FX_NO_SUCH_FILE},
        {"stat of a missing file", [&] { FileAttributes a; return StatPath(m, server.Remote("nope"), a); }, SSH_FX_NO_SUCH_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SftpStatus status = c.call();
        EXPECT_EQ(status.code, c.code);
        EXPECT_FALSE(status.message.empty());   // the server's own text
        EXPECT_FALSE(SftpStatusText(status.code).empty());
    }
    EXPECT_EQ(SftpStatusText(SSH_FX_NO_SUCH_FILE), "No such file.");
}

TEST(SftpServerOverPipes, WhenTheServerGoesAwayWaitingAndLaterCallsAreReleased) {
    SftpServer server;
    ASSERT_TRUE(server.negotiated);
    ::kill(server.session->ChildPid(), SIGKILL);
    ASSERT_TRUE(server.session->GetEndedEvent().Wait(kTimeout));
    EXPECT_TRUE(server.manager->IsClosed());
    SftpStatus status = server.manager->Remove(server.Remote("x"), kTimeout);
    EXPECT_EQ(status.code, SSH_FX_NO_CONNECTION);
}
