// corvane-test: sanitize
#include "sshlib/tolvik.h"

#include "support/temp_dir.h"
#include "support/thread_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace Tolvik;

// Converts a narrow test string to the UCS-2 text the wrappers take.
ucs2string U(const std::string& s) { return AnsiToUcs2(s); }

// Each wrapper does its work when constructed; the <1> form throws on failure while the <0> form
// keeps the failure for Failed, Error and Message, as the invalid-handle test shows.
TEST(TolvikEvents, SetResetAndGetFollowTheEventState)
{
    CEventCreate<1> event(false);
    ASSERT_TRUE(event.Succeeded());
    bool signalled = true;
    CEventGet<1>(event, signalled);
    EXPECT_FALSE(signalled);
    CEventSet<1>(event, true);
    CEventSet<1>(event, true);  // setting twice keeps one signalled state
    CEventGet<1>(event, signalled);
    EXPECT_TRUE(signalled);
    CEventSet<1>(event, false);
    CEventGet<1>(event, signalled);
    EXPECT_FALSE(signalled);
    CEventSet<1>(event, false);  // resetting a reset event is fine
    // An event created signalled reads as set before any CEventSet.
    CEventCreate<1> initiallySet(true);
    CEventGet<1>(initiallySet, signalled);
    EXPECT_TRUE(signalled);
}

TEST(TolvikEvents, WaitTimesOutOnAnUnsignalledEventAndWakesWhenSetFromAnotherThread)
{
    CEventCreate<1> event(false);
    int result = -1;
    // With a zero timeout the wait returns at once; result 1 means it timed out, while the last
    // wait below gives 0 for a signalled event.
    CEventWait<1>(event.Handle(), 0, result);
    EXPECT_EQ(1, result);
    auto start = std::chrono::steady_clock::now();
    CEventWait<1>(event.Handle(), 50, result);
    EXPECT_EQ(1, result);
    // The 50 ms wait must really block: at least 45 ms pass before it reports the same timeout.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));

    CEventCreate<1> other(false);
    // The setter waits until this thread sleeps inside the list wait, so the wake comes from a set
    // during the wait, not from an event signalled before it began.
    const pid_t waiter = testsupport::ThisThreadId();
    std::thread setter([&] {
        EXPECT_TRUE(testsupport::WaitUntilThreadSleeps(waiter)) << "the wait never blocked";
        CEventSet<1>(other, true);
    });
    // A list wait reports the position of the signalled handle; `other` is second, so result is 1.
    CEventWait<1>({event.Handle(), other.Handle()}, result);
    setter.join();
    EXPECT_EQ(1, result);
    // `other` stays signalled after waking the list wait, so even an INFINITE wait returns at once
    // with 0.
    CEventWait<1>(other.Handle(), INFINITE, result);
    EXPECT_EQ(0, result);
}

TEST(TolvikEvents, FailureOnAnInvalidHandleThrowsOrRecordsByPolicy)
{
    // A descriptor of -1 makes each call below fail with code 6, whose text the messages carry.
    CHandle<1> invalid(-1);
    try {
        CEventSet<1>(invalid, true);
        FAIL() << "no exception";
    } catch (const EventException& e) {
        EXPECT_STREQ("SetEvent() failed: Windows error: 6: The handle is invalid.", e.what());
        EXPECT_EQ(6u, e.ErrorCode());
        EXPECT_EQ(u"SetEvent()", std::u16string(e.Operation()));
        EXPECT_EQ(u"The handle is invalid.", std::u16string(e.ErrorText()));
    }
    // The recording form keeps the same failure instead of throwing, and names ResetEvent()
    // because the state asked for is false.
    CEventSet<0> recorded(invalid, false);
    EXPECT_TRUE(recorded.Failed());
    EXPECT_EQ(6u, recorded.Error());
    EXPECT_EQ(u"ResetEvent() failed: Windows error: 6: The handle is invalid.", std::u16string(recorded.Message()));
    int result = 0;
    CEventWait<0> wait(-1, 10, result);
    EXPECT_TRUE(wait.Failed());
    EXPECT_EQ(u"WaitForSingleObject()", std::u16string(wait.Operation()));
    EXPECT_THROW(CEventWait<1>(-1, 10, result), EventException);
}

TEST(TolvikHandles, LastSharerClosesAnOwnedHandle)
{
    int fd;
    {
        CEventCreate<1> event(false);
        fd = event.Handle();
        // A wrapper built from another shares its handle, so event, a and b give a count of 3;
        // deleting both sharers still leaves the descriptor open for the creating event.
        auto* a = new CEventSet<1>(event, true);
        bool state = false;
        auto* b = new CEventGet<0>(*a, state);
        EXPECT_TRUE(state);
        EXPECT_EQ(3, event.ShareCount());
        delete a;
        EXPECT_NE(-1, fcntl(fd, F_GETFD));
        delete b;
        EXPECT_NE(-1, fcntl(fd, F_GETFD));
    }
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));  // closed with the last sharer
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    { CHandle<0> borrowed(pipeFds[0]); }
    EXPECT_NE(-1, fcntl(pipeFds[0], F_GETFD));  // not owned: left open
    close(pipeFds[0]);
    close(pipeFds[1]);
}

TEST(TolvikBase, SucceededWrapperMessage)
{
    CEventCreate<0> ok(false);
    // A successful call still builds a message, here only the fixed suffix, with error 0.
    EXPECT_EQ(u" succeeded.", std::u16string(ok.Message()));
    EXPECT_EQ(0u, ok.Error());
}

class TolvikFiles : public ::testing::Test
{
protected:
    // Each test gets its own temporary folder; Path turns a name in it into the UCS-2 path the
    // file wrappers take.
    testsupport::CTempDir m_dir{"sshlib-tolvik"};
    ucs2string Path(const std::string& name) { return U((m_dir.Path() / name).string()); }
};

TEST_F(TolvikFiles, WriteReadAndSizeAtPositions)
{
    CFileOpen<0> file(Path("data.bin"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, 0);
    ASSERT_TRUE(file.Succeeded()) << std::string(Ucs2ToAnsi(file.Message()));
    std::vector<unsigned char> hello = {'h', 'e', 'l', 'l', 'o'};
    // Writes at offset 0 from the current position, then from offset 3 from the start: "hel" plus
    // "XY" gives a five-byte file, not seven.
    CFileWrite<1>(file, 0, FILE_CURRENT, hello);
    datavect<unsigned char> tail;
    tail.Append(reinterpret_cast<const unsigned char*>("XY"), 2);
    CFileWrite<1>(file, 3, FILE_BEGIN, tail);
    uint64_t size = 0;
    CFileGetSize<0>(file, size);
    EXPECT_EQ(5u, size);
    datavect<unsigned char> buf;
    buf.Resize(16);
    // Reads from offset 1 into a 16-byte buffer, which ends up cut to the 4 bytes read, "elXY".
    CFileRead<1> read(file, 1, FILE_BEGIN, buf);
    EXPECT_TRUE(read.Succeeded());
    EXPECT_EQ("elXY", std::string(reinterpret_cast<char*>(buf.Data()), buf.Size()));
    CFileGetSize<0> byPath(Path("data.bin"), size);
    EXPECT_TRUE(byPath.Succeeded());
    EXPECT_EQ(5u, size);
}

TEST_F(TolvikFiles, WritingToAFullDeviceReportsDiskFull)
{
    // /dev/full fails every write for lack of space, which the wrappers report as code 112.
    CFileOpen<0> full(U("/dev/full"), GENERIC_WRITE, OPEN_EXISTING, 0);
    ASSERT_TRUE(full.Succeeded());
    std::vector<unsigned char> data(100, 'x');
    try {
        CFileWrite<1>(full, 0, FILE_CURRENT, data);
        FAIL() << "no exception";
    } catch (const FileException& e) {
        EXPECT_EQ(112u, e.ErrorCode());
        EXPECT_STREQ("WriteFile() failed: Windows error: 112: There is not enough space on the disk.", e.what());
    }
    CFileWrite<0> recorded(full, 0, FILE_CURRENT, data);
    EXPECT_TRUE(recorded.Failed());
    EXPECT_EQ(112u, recorded.Error());
}

TEST_F(TolvikFiles, OpenFailuresAreRecordedWithTheirCodes)
{
    // Expected codes for a missing file, a missing parent folder, and the test folder itself
    // opened as a file (empty name).
    const struct { std::string name; uint32_t disposition; uint32_t code; } cases[] = {
        {"missing.txt", OPEN_EXISTING, 2},
        {"missing-folder/x.txt", CREATE_ALWAYS, 2},
        {"", OPEN_EXISTING, 5},  // the folder itself
    };
    for (const auto& c : cases) {
        CFileOpen<0> f(Path(c.name), GENERIC_READ, c.disposition, 0);
        EXPECT_TRUE(f.Failed()) << c.name;
        EXPECT_EQ(c.code, f.Error()) << c.name;
        EXPECT_EQ(u"CreateFileW()", std::u16string(f.Operation()));
    }
    uint64_t size = 1;
    // Asking the size of a missing file names the open as the failed step and sets size to 0
    // though it was 1.
    CFileGetSize<0> missing(Path("missing.txt"), size);
    EXPECT_EQ(u"CreateFileW()", std::u16string(missing.Operation()));
    EXPECT_EQ(0u, size);
    EXPECT_THROW(CFileOpen<1>(Path("missing.txt"), GENERIC_READ, OPEN_EXISTING, 0), FileException);
}

TEST_F(TolvikFiles, FolderCreationAndAttributes)
{
    CDirCreate<0> made(Path("sub"));
    EXPECT_TRUE(made.Succeeded());
    // Creating an existing folder fails with code 183, and the throwing form raises FileException
    // for it.
    CDirCreate<0> again(Path("sub"));
    EXPECT_TRUE(again.Failed());
    EXPECT_EQ(183u, again.Error());
    EXPECT_EQ(u"CreateDirectoryW()", std::u16string(again.Operation()));
    EXPECT_THROW(CDirCreate<1>(Path("sub")), FileException);
    uint32_t attrs = 0;
    CPathGetAttrs<0>(Path("sub"), attrs);
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, attrs & FILE_ATTRIBUTE_DIRECTORY);
    // A name starting with a dot reads as hidden.
    m_dir.WriteFile(".hidden", "x");
    CPathGetAttrs<0>(Path(".hidden"), attrs);
    EXPECT_EQ(FILE_ATTRIBUTE_HIDDEN, attrs & FILE_ATTRIBUTE_HIDDEN);
    CPathGetAttrs<0> missing(Path("nothing"), attrs);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, attrs);
    EXPECT_EQ(2u, missing.Error());
}

TEST_F(TolvikFiles, FileTimesRoundTrip)
{
    CFileOpen<0> file(Path("t.txt"), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, 0);
    ASSERT_TRUE(file.Succeeded());
    FileTime write = FileTimeFromUnix(1700000000, 123456700);
    // Only the last of the three time pointers is given, and reading back through the same slot
    // returns the value set.
    CFileSetTime<0> set(file.Handle(), nullptr, nullptr, &write);
    EXPECT_TRUE(set.Succeeded());
    FileTime got;
    CFileGetTime<0> get(file.Handle(), nullptr, nullptr, &got);
    EXPECT_TRUE(get.Succeeded());
    EXPECT_EQ(write, got);
    // Descriptor -1 gives code 6, as in the event tests.
    CFileGetTime<0> bad(-1, nullptr, nullptr, &got);
    EXPECT_EQ(6u, bad.Error());
}

}  // namespace
