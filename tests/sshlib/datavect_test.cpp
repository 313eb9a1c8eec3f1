// corvane-test: sanitize
// Some cases pass ranges beyond the end on purpose; GCC 12 follows them past the (noreturn)
// assertion into the copy and warns about a length that never reaches it.
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#include "sshlib/NoCrtString.h"
#include "sshlib/NoCrtVector.h"
#include "sshlib/datavect.h"
#include "sshlib/diagnostic_log.h"
#include "sshlib/ssh_exceptions.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Records every wipe call so the tests see what memory was handed back.
std::vector<size_t> g_wiped;
// Zeroes the memory as a wipe would and records its size, so tests can check how many bytes each
// shrink, erase or destruction handed to the callback.
void RecordWipe(void* p, size_t n)
{
    std::memset(p, 0, n);
    g_wiped.push_back(n);
}

class QuietAssertions : public ::testing::Test
{
protected:
    static void Silent(const std::string&) {}
    // Assertion reports are silenced for each test and the previous reporter comes back in
    // TearDown; g_wiped is cleared so its counts start from zero.
    void SetUp() override { m_previous = SetSshAssertReporter(&Silent); g_wiped.clear(); }
    void TearDown() override { SetSshAssertReporter(m_previous); }
    SshAssertReporter m_previous = nullptr;
};

using ByteVector = QuietAssertions;

TEST_F(ByteVector, AppendGrowsToTwiceCapacityPlusAddition)
{
    datavect<unsigned char> v;
    unsigned char one = 7;
    ASSERT_EQ(0u, v.Append(&one, 1));
    // One byte into an empty vector gives capacity 2.
    EXPECT_EQ(2u, v.Capacity());
    datavect<unsigned char> full;
    full.Reserve(16);
    unsigned char sixteen[16] = {};
    full.Append(sixteen, 16);
    EXPECT_EQ(16u, full.Capacity());
    unsigned char ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    full.Append(ten, 10);
    // 16 stored plus 10 more need 26; the capacity becomes 52, twice that.
    EXPECT_EQ(52u, full.Capacity());
    EXPECT_EQ(26u, full.Size());
    EXPECT_EQ(10, full[25]);
}

TEST_F(ByteVector, InsertAndEraseMoveTheTail)
{
    datavect<char> v;
    v.Append("abcdef", 6);
    char* pos = v.Insert(v.Begin() + 2, "XY", "XY" + 2);
    ASSERT_NE(nullptr, pos);
    EXPECT_EQ("abXYcdef", std::string(v.Data(), v.Size()));
    // An insert at Begin() + Size() lands after the last element.
    v.Insert(v.Begin() + v.Size(), 2, 'z');  // at the end: appends
    EXPECT_EQ("abXYcdefzz", std::string(v.Data(), v.Size()));
    v.SetWipeCallback(&RecordWipe);
    char* p1 = v.Begin() + 1;
    EXPECT_EQ(p1, v.Erase(p1, p1));  // empty range changes nothing
    EXPECT_EQ(10u, v.Size());
    v.Erase(v.Begin() + 2, v.Begin() + 4);
    EXPECT_EQ("abcdefzz", std::string(v.Data(), v.Size()));
    ASSERT_EQ(1u, g_wiped.size());
    EXPECT_EQ(2u, g_wiped[0]);  // the vacated tail
}

TEST_F(ByteVector, EraseBeyondTheEndIsAnAssertionFailure)
{
    datavect<char> v;
    v.Append("abc", 3);
    try {
        v.Erase(v.Begin(), v.Begin() + 4);
        FAIL() << "no assertion";
    } catch (const SSH::AssertionFailed& e) {
        EXPECT_NE(std::string::npos, e.FullText().find("line 284"));
        EXPECT_EQ(uint32_t(SSH::SSH_DISCONNECT_BY_APPLICATION), e.ReasonCode());
    }
}

TEST_F(ByteVector, FailedAllocationIsKeptUntilResizeToZero)
{
    datavect<uint32_t> v;
    v.Append(std::vector<uint32_t>{1, 2}.data(), 2);
    EXPECT_NE(0u, v.Reserve(0x7FFFFFFFu));  // far more than can be had
    // A nonzero af_ marks the failed state; from then on Resize to a nonzero size and even Size()
    // assert, and only Resize(0) clears it.
    EXPECT_NE(0u, v.af_);
    EXPECT_EQ(2u, v.s_);  // content kept
    EXPECT_THROW(v.Resize(5), SSH::AssertionFailed);
    EXPECT_THROW(v.Size(), SSH::AssertionFailed);
    EXPECT_EQ(0u, v.Resize(0));
    EXPECT_EQ(0u, v.af_);
    EXPECT_EQ(0u, v.Size());
}

TEST_F(ByteVector, CopyAssignmentFollowsTheFailedState)
{
    datavect<char> good;
    good.Append("xyz", 3);
    datavect<char> failed;
    failed.af_ = 4096;  // as left by a failed allocation of 4096 bytes
    datavect<char> target;
    target = failed;
    EXPECT_EQ(failed.af_, target.af_);
    target = good;  // a failed target stays failed
    EXPECT_EQ(failed.af_, target.af_);
    datavect<char> copy;
    copy = good;
    // Copying a healthy vector allocates exactly its 3 elements.
    EXPECT_EQ(3u, copy.Capacity());
    EXPECT_EQ("xyz", std::string(copy.Data(), copy.Size()));
}

TEST_F(ByteVector, ShrinkAndDestructionPassMemoryThroughTheWipeCallback)
{
    {
        datavect<char> v;
        v.SetWipeCallback(&RecordWipe);
        // Shrinking from 8 to 3 wipes the 5 dropped bytes; destruction later wipes 8, the whole
        // allocation rather than the 3 in use.
        v.Resize(8);
        v.Resize(3);
        ASSERT_EQ(1u, g_wiped.size());
        EXPECT_EQ(5u, g_wiped[0]);
    }
    ASSERT_EQ(2u, g_wiped.size());
    EXPECT_EQ(8u, g_wiped[1]);
}

using NoCrtText = QuietAssertions;

TEST_F(NoCrtText, AppendCountsTheTerminatorAndCopiesFollowFailure)
{
    NoCrtString s;
    EXPECT_EQ(0u, s.length());
    EXPECT_STREQ("", s.c_str());
    s.Append("ab");
    s.Append("");
    s.Append(NoCrtString("cd"));
    EXPECT_EQ(4u, s.length());
    // s_ counts the terminating NUL: 4 characters give 5, and appending "" added nothing.
    EXPECT_EQ(5u, s.s_);
    EXPECT_STREQ("abcd", s.c_str());
    EXPECT_EQ('c', s[2]);
    // Index 4 is the terminator, which operator[] refuses.
    EXPECT_THROW(s[4], SSH::AssertionFailed);
    NoCrtString failed;
    failed.af_ = 99;
    // The copy takes over the failed state, so appending to it asserts as well.
    NoCrtString copy(failed);
    EXPECT_EQ(99u, copy.af_);
    EXPECT_THROW(copy.Append("x"), SSH::AssertionFailed);
    EXPECT_THROW(s.Append(failed), SSH::AssertionFailed);
}

TEST_F(NoCrtText, VectorOwnsCopiesAndClearResets)
{
    NoCrtVector<NoCrtString> v;
    v.PushBack(NoCrtString("one"));
    v.PushBack(NoCrtString("two"));
    EXPECT_EQ(2u, v.Size());
    EXPECT_STREQ("two", v[1].c_str());
    // Sets the failed state by hand; Clear is expected to reset it along with the contents.
    v.af_ = 5;
    EXPECT_THROW(v.PushBack(NoCrtString("x")), SSH::AssertionFailed);
    v.Clear();
    EXPECT_EQ(0u, v.af_);
    EXPECT_EQ(0u, v.Size());
}

TEST_F(NoCrtText, DiagnosticLogJoinsKindsInOrder)
{
    DiagnosticLog log;
    log.AddError(NoCrtString("a"));
    log.AddError(NoCrtString("b"));
    log.AddWarning(NoCrtString("c"));
    // The separator goes only between messages of the same kind; nothing is put between kinds, as
    // "b[Warning] c" shows.
    EXPECT_STREQ("[Error] a\n[Error] b[Warning] c", log.AllText("\n").c_str());
    log.AddInfo(NoCrtString("d"));
    EXPECT_STREQ("[Error] a, [Error] b[Warning] c[Info] d", log.AllText(", ").c_str());
    log.Clear();
    EXPECT_STREQ("", log.AllText("\n").c_str());
}

TEST_F(NoCrtText, FailedDiagnosticLogDropsMessagesAndGivesNoText)
{
    DiagnosticLog log;
    NoCrtString failed;
    failed.af_ = 64;
    log.AddError(failed);
    // Adding a failed string makes the log take its af_; later messages, even valid ones, are
    // dropped.
    EXPECT_EQ(64u, log.af_);
    log.AddError(NoCrtString("later"));
    EXPECT_EQ(0u, log.Errors().Size());
    EXPECT_STREQ("", log.AllText("\n").c_str());
}

TEST(OwningPointer, DeletesOnlyOwnedObjects)
{
    static int destroyed = 0;
    struct Counted { ~Counted() { ++destroyed; } };
    Counted unowned;
    {
        OwningPtr<Counted> a(new Counted);
        OwningPtr<Counted> b(&unowned, false);
        // The third argument marks an array, so all three elements are destroyed; with the one
        // from a that makes 4, while b, not owning, leaves unowned to its own scope.
        OwningPtr<Counted> c(new Counted[3], true, true);
    }
    EXPECT_EQ(4, destroyed);
}

}  // namespace
