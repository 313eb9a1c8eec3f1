// corvane-test: sanitize
// SFTP wire format: ATTRS of both versions, generated long names, file types, status texts,
// and the request-id map with its reply events.
#include "sftp_test_support.h"

#include <ctime>

using namespace sftptest;
using namespace SFTP;

namespace {

// Serializes the attributes into a ByteQueue for the given version and drains every byte into a
// string.
std::string Written(const FileAttributes& attrs, uint32_t version) {
    CryptoPP::ByteQueue q;
    WriteFileAttributes(q, attrs, version);
    std::string s(size_t(q.MaxRetrievable()), '\0');
    q.Get(reinterpret_cast<byte*>(s.data()), s.size());
    return s;
}

// Parses attributes from the bytes; when left is given, it gets the number of bytes the parse did
// not consume, so a test can check that nothing trailed.
FileAttributes Read(const std::string& bytes, uint32_t version, size_t* left = nullptr) {
    CryptoPP::ByteQueue q;
    q.Put(reinterpret_cast<const byte*>(bytes.data()), bytes.size());
    FileAttributes attrs;
    ReadFileAttributes(q, attrs, version);
    if (left)
        *left = size_t(q.MaxRetrievable());
    return attrs;
}

// Sets every attribute the type has, so each version's writer has to leave out what it can't send.
FileAttributes Full() {
    FileAttributes a(SSH_FILEXFER_TYPE_REGULAR);
    a.hasSize = true, a.size = 0x123456789ull;
    a.hasUidGid = true, a.uid = 1000, a.gid = 100;
    a.hasOwnerGroup = true, a.owner = "ftpuser", a.group = "staff";
    a.hasPermissions = true, a.permissions = 0x81A4;
    a.hasSubseconds = true;
    a.hasAccessTime = true, a.accessTime = 1700000000, a.accessNanoseconds = 5;
    a.hasCreateTime = true, a.createTime = 1600000000, a.createNanoseconds = 6;
    a.hasModifyTime = true, a.modifyTime = 1650000000, a.modifyNanoseconds = 7;
    a.hasAcl = true, a.acl = {{1, 2, 3, "who@"}};
    a.hasExtensions = true, a.extensions = {{"name", "data"}};
    return a;
}

} // namespace

TEST(SftpWireAttributes, VersionThreeWritesOnlyItsFieldsAndClampsTimes) {
    FileAttributes a = Full();
    // The version-3 block is the flags word, then size, uid, gid, permissions, access and modify
    // time and one extension pair; owner, group, create time, nanoseconds and ACL are not written.
    EXPECT_EQ(Written(a, 3), U32(0x8000000F) + U64(0x123456789ull) + U32(1000) + U32(100) + U32(0x81A4) + U32(1700000000) +
                                 U32(1650000000) + U32(1) + Str("name") + Str("data"));

    struct Case {
        const char* what;
        std::function<void(FileAttributes&)> change;
        std::string expected;
    };
    // A version-3 writer sends times only as an access and modify pair, so an access time alone
    // writes no fields; out-of-range modify times are clamped to 0 or to 0xFFFFFFFF.
    std::vector<Case> cases = {
        {"only the access time", [](FileAttributes& x) { x.hasAccessTime = true; x.accessTime = 5; }, U32(0)},
        {"owner and group are not a version-3 field", [](FileAttributes& x) { x.hasOwnerGroup = true; x.owner = "o"; }, U32(0)},
        {"negative time sends 0",
         [](FileAttributes& x) { x.hasAccessTime = x.hasModifyTime = true; x.accessTime = 1; x.modifyTime = -5; },
         U32(8) + U32(1) + U32(0)},
        {"time beyond 32 bits sends 0xFFFFFFFF",
         [](FileAttributes& x) { x.hasAccessTime = x.hasModifyTime = true; x.accessTime = 1; x.modifyTime = 0x100000000LL; },
         U32(8) + U32(1) + U32(0xFFFFFFFF)},
    };
    for (const Case& c : cases) {
        FileAttributes x;
        c.change(x);
        EXPECT_EQ(Written(x, 3), c.expected) << c.what;
    }
}

TEST(SftpWireAttributes, VersionFourRoundTripsEveryFieldButUidAndGid) {
    FileAttributes a = Full();
    std::string bytes = Written(a, 4);
    // After the version-4 flags word comes the type byte, 1 for a regular file.
    EXPECT_EQ(bytes.substr(0, 5), U32(0x800001FD) + std::string(1, '\1'));
    size_t left = 99;
    FileAttributes b = Read(bytes, 4, &left);
    // Reading consumes the whole block, so every written field has a reader.
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(b.type, SSH_FILEXFER_TYPE_REGULAR);
    // Version 4 carries owner and group names rather than numeric ids, so uid and gid don't come
    // back.
    EXPECT_FALSE(b.hasUidGid);
    EXPECT_EQ(b.size, a.size);
    EXPECT_EQ(b.owner, "ftpuser");
    EXPECT_EQ(b.group, "staff");
    EXPECT_EQ(b.permissions, 0x81A4u);
    EXPECT_EQ(b.accessTime, 1700000000);
    EXPECT_EQ(b.accessNanoseconds, 5u);
    EXPECT_EQ(b.createTime, 1600000000);
    EXPECT_EQ(b.createNanoseconds, 6u);
    EXPECT_EQ(b.modifyTime, 1650000000);
    EXPECT_EQ(b.modifyNanoseconds, 7u);
    ASSERT_EQ(b.acl.size(), 1u);
    EXPECT_EQ(b.acl[0].aceMask, 3u);
    EXPECT_EQ(b.acl[0].who, "who@");
    ASSERT_EQ(b.extensions.size(), 1u);
    EXPECT_EQ(b.extensions[0].second, "data");
}

TEST(SftpWireAttributes, VersionThreeReadingDerivesTheTypeFromThePermissions) {
    struct Case {
        uint32_t permissions;
        uint8_t type;
    } cases[] = {{0x41ED, 2}, {0x81A4, 1}, {0xA1FF, 3}, {0x2190, 4}, {0x61B0, 4}, {0xC1ED, 4}, {0x1180, 4}, {0x01A4, 5}};
    for (const Case& c : cases) {
        FileAttributes a = Read(U32(0x4) + U32(c.permissions), 3);
        EXPECT_EQ(a.type, c.type) << std::hex << c.permissions;
    }
    // The time flag brings access then modify time, so the second value, 20, is the modify time.
    FileAttributes times = Read(U32(0x8) + U32(10) + U32(20), 3);
    EXPECT_TRUE(times.hasAccessTime && times.hasModifyTime);
    EXPECT_EQ(times.modifyTime, 20);
    // With no permissions, a version-3 block gives an unknown type.
    EXPECT_EQ(Read(U32(0), 3).type, SSH_FILEXFER_TYPE_UNKNOWN);
}

// A version-3 time is 32 bits without a sign, and servers send the low 32 bits of theirs: one with the
// top bit set may be a time before 1970 (1965-06-01 arrives as a time in 2101), so it is left out.
TEST(SftpWireAttributes, VersionThreeTimesWithTheTopBitSetAreLeftOut) {
    struct Case {
        uint32_t access, modify;
        bool hasAccess, hasModify;
    } cases[] = {
        {10, 0x7FFFFFFF, true, true},
        {10, uint32_t(-144676800), true, false},   // 1965-06-01 12:00:00 UTC as sshd sends it
        {0x80000000, 20, false, true},
        {0xFFFFFFFF, 0xFFFFFFFF, false, false},
    };
    for (const Case& c : cases) {
        FileAttributes a = Read(U32(0x8) + U32(c.access) + U32(c.modify), 3);
        EXPECT_EQ(a.hasAccessTime, c.hasAccess) << c.access;
        EXPECT_EQ(a.hasModifyTime, c.hasModify) << c.modify;
        // The flag is set whenever either time was dropped.
        EXPECT_EQ(a.hasTimeBeyondVersion3, !c.hasAccess || !c.hasModify);
        if (c.hasModify) {
            EXPECT_EQ(a.modifyTime, int64_t(c.modify));
        }
    }
    // Version 4 carries them signed.
    FileAttributes v4 = Read(U32(0x20) + std::string(1, '\1') + U64(uint64_t(int64_t(-144676800))), 4);
    EXPECT_TRUE(v4.hasModifyTime);
    EXPECT_EQ(v4.modifyTime, -144676800);
    EXPECT_FALSE(v4.hasTimeBeyondVersion3);
}

TEST(SftpWireAttributes, ShortBlocksRaiseTheEndOfPacketDisconnect) {
    // Each block promises more bytes than it holds; the last is too short even for the flags word.
    std::vector<std::pair<std::string, uint32_t>> cases = {
        {U32(1) + U32(0), 3},                         // size cut
        {U32(0x40) + std::string(1, '\1') + Str(U32(2) + U32(1) + U32(1) + U32(1) + Str("a")), 4},   // ACL count beyond its string
        {U32(0x80) + std::string(1, '\1') + U32(50), 4},   // owner longer than the block
        {std::string("\0\0", 2), 3},
    };
    for (auto& c : cases)
        EXPECT_THROW(Read(c.first, c.second), SSH::CauseToDisconnect);
}

TEST(SftpWireNames, VersionThreeTypesComeFromTheLongNameWhenPermissionsAreMissing) {
    struct Case {
        std::string longName;
        uint8_t type;
    } cases[] = {{"-rw", 1}, {"drwx", 2}, {"lrwx", 3}, {"crw", 4}, {"srw", 4}, {"?", 5}, {"", 5}};
    for (const Case& c : cases) {
        NameEntry e;
        e.longName = c.longName;
        EXPECT_EQ(TypeFromLongName(e), c.type) << c.longName;
    }
    NameEntry typed;
    typed.attrs.type = SSH_FILEXFER_TYPE_DIRECTORY;
    typed.longName = "-rw";
    // A type already known from the attributes wins over the long name.
    EXPECT_EQ(TypeFromLongName(typed), SSH_FILEXFER_TYPE_DIRECTORY);
}

TEST(SftpWireNames, VersionFourEntriesGetAGeneratedLongName) {
    CryptoPP::ByteQueue q;
    // A version-4 name entry: the name, then attributes with size and permissions but no owner or
    // time.
    std::string bytes = Str("name.txt") + U32(0x5) + std::string(1, '\1') + U64(1234) + U32(0x81A4);
    q.Put(reinterpret_cast<const byte*>(bytes.data()), bytes.size());
    NameEntry e;
    ReadNameEntry(q, e, 4);
    EXPECT_TRUE(e.longNameGenerated);
    // With no owner, group or time, the generated line uses no-user and no-group placeholders and
    // leaves the date columns blank.
    EXPECT_EQ(e.longName, "-rw-r--r--   1 no-user  no-group     1234              name.txt");
}

TEST(SftpWireNames, LongNamesFollowTheListingLayout) {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    auto at = [](int year, int month, int day, int hour, int minute) {
        tm t{};
        // tm_isdst of -1 lets mktime decide daylight saving, so the local time given is the one
        // formatted back.
        t.tm_year = year - 1900, t.tm_mon = month - 1, t.tm_mday = day, t.tm_hour = hour, t.tm_min = minute, t.tm_isdst = -1;
        return static_cast<int64_t>(mktime(&t));
    };
    int thisYear = local.tm_year + 1900;

    FileAttributes file(SSH_FILEXFER_TYPE_REGULAR);
    file.hasSize = true, file.size = 1234;
    file.hasPermissions = true, file.permissions = 0x81A4;
    file.hasOwnerGroup = true, file.owner = "ftpuser", file.group = "staff";
    file.hasModifyTime = true, file.modifyTime = at(thisYear, 1, 5, 13, 45);
    // A time in the current year shows the hour and minute; owner and group are right-aligned in
    // their columns.
    EXPECT_EQ(FormatLongName("f.txt", file), "-rw-r--r--   1  ftpuser    staff     1234 Jan  5 13:45 f.txt");

    FileAttributes dir(SSH_FILEXFER_TYPE_DIRECTORY);
    dir.hasPermissions = true, dir.permissions = 0x4FFF;   // every special bit with execute
    dir.hasUidGid = true, dir.uid = 1000, dir.gid = 50;
    dir.hasModifyTime = true, dir.modifyTime = at(2001, 3, 3, 10, 0);
    // Numeric uid and gid fill the owner columns when there are no names; a time from another year
    // shows the year instead of the clock; with execute set, setuid, setgid and sticky show as s,
    // s and t.
    EXPECT_EQ(FormatLongName("d", dir), "drwsrwsrwt   1     1000       50          Mar  3  2001 d");

    FileAttributes special(SSH_FILEXFER_TYPE_SYMLINK);
    special.hasPermissions = true, special.permissions = 0xAE00;   // special bits without execute
    special.hasModifyTime = true, special.modifyTime = at(thisYear, 6, 12, 8, 5);
    // Without execute the same bits show as S, S and T; missing size leaves that column blank, and
    // missing owner gives the placeholders.
    EXPECT_EQ(FormatLongName("l", special), "l--S--S--T   1 no-user  no-group          Jun 12 08:05 l");
}

TEST(SftpWireStatus, TextsOfKnownAndUnknownCodes) {
    struct Case {
        uint32_t code;
        const char* text;
    } cases[] = {{0, "Operation completed successfully."},
                 {1, "End of file reached."},
                 {7, "Connection lost."},
                 {8, "Operation not supported."},
                 {12, "Write protected."},
                 {26, "Unrecognized SFTP status code 0x1a."},
                 {0xB17F15F, "Operation timed out."}};
    for (const Case& c : cases) {
        EXPECT_EQ(SftpStatusText(c.code), c.text);
        // The wide text has to be the narrow text widened character by character.
        EXPECT_EQ(SftpStatusTextW(c.code), AsciiToUcs2(c.text));
    }
}

TEST(SftpWireText, PathsConvertByVersionAndSurviveInvalidBytes) {
    CaptureChannel channel;
    // Both managers write to the same capture channel and differ only in their version.
    TestManager v3(channel, 3), v4(channel, 4);
    // Version 3 (the ANSI code page, UTF-8 decoded losslessly): a stray byte comes back unchanged.
    const std::string stray = "caf\xE9.txt";
    EXPECT_EQ(v3.WideToWirePath(v3.WireToWidePath(stray)), stray);
    // Valid UTF-8 decodes to one code point even in version 3.
    EXPECT_EQ(v3.WireToWidePath("\xF0\x9F\x98\x80"), u"\U0001F600");
    // Version 4 (UTF-8): a name that is not UTF-8 keeps its bytes (one U+DC00 + byte each) and goes
    // back to the server as those bytes; surrogate pairs round-trip.
    EXPECT_EQ(v4.WireToWidePath("\xC0\xAF"), u"\xDCC0\xDCAF");
    EXPECT_EQ(v4.WideToWirePath(v4.WireToWidePath("\xC0\xAF")), "\xC0\xAF");
    EXPECT_EQ(v4.WideToWirePath(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(SftpRequestIds, IdsRiseSkipOutstandingOnesAndWrap) {
    PacketIdMapper map;
    ResponseEvent a, b, c;
    EXPECT_EQ(map.GetId(a), 0u);
    EXPECT_EQ(map.GetId(b), 1u);
    // GetEvent returns the event registered under that id, and the later test shows it also frees
    // the id.
    EXPECT_TRUE(map.GetEvent(0) == a);
    EXPECT_EQ(map.GetId(c), 2u);

    PacketIdMapper skip;
    skip.SetNextId(5);
    skip.GetId(ResponseEvent());
    skip.GetId(ResponseEvent());
    // Ids 5 and 6 are still outstanding, so rewinding to 5 skips both and gives 7.
    skip.SetNextId(5);
    EXPECT_EQ(skip.GetId(ResponseEvent()), 7u);
    EXPECT_EQ(skip.NextId(), 8u);

    PacketIdMapper wrap;
    wrap.GetId(ResponseEvent());   // 0 stays outstanding
    wrap.SetNextId(0xFFFFFFFF);
    EXPECT_EQ(wrap.GetId(ResponseEvent()), 0xFFFFFFFFu);
    // After 0xFFFFFFFF the counter wraps to 0, which is still outstanding, so 1 comes next.
    EXPECT_EQ(wrap.GetId(ResponseEvent()), 1u);
}

TEST(SftpRequestIds, UnknownIdsAreRefusedAndLeaveTheMapUnchanged) {
    PacketIdMapper map;
    map.GetId(ResponseEvent());
    // An id that was never given out throws and removes nothing.
    EXPECT_THROW(map.GetEvent(9), PacketIdMapper::Err);
    map.GetEvent(0);
    try {
        // An id already taken back is no longer known, so asking for it again throws the error
        // text checked below.
        map.GetEvent(0);
        ADD_FAILURE();
    } catch (const PacketIdMapper::Err& e) {
        EXPECT_STREQ(e.what(), "PacketIdMapper::GetEvent() failed: Invalid packet ID supplied.");
    }
    // Both failed lookups left the map as it was after the one good GetEvent: empty.
    EXPECT_EQ(map.OutstandingCount(), 0u);
}

TEST(SftpRequestIds, FailingAllReleasesEveryWaiterWithConnectionLost) {
    ResponseEvent events[3];
    {
        PacketIdMapper map;
        map.FailAll();   // empty: nothing happens
        for (auto& e : events)
            map.GetId(e);
        // The test expects this event, which already has a handle reply, to end with the
        // connection-lost status too: its id was never taken back with GetEvent.
        events[1].SetResponse(std::make_unique<HandleResponse>("h"));
    }   // the destructor fails what is outstanding
    for (auto& e : events) {
        ASSERT_TRUE(e.GetEvent().IsSet());
        ASSERT_NE(e.GetStatus(), nullptr);
        // Each waiter is set and holds a connection-lost status with an empty message.
        EXPECT_EQ(e.GetStatus()->code, SSH_FX_CONNECTION_LOST);
        EXPECT_TRUE(e.GetStatus()->message.empty());
    }
}

TEST(SftpReplyEvents, MarkDoneTellsWhetherAHandleMustBeClosed) {
    ResponseEvent none, status, handle;
    // An event with no reply has kind 0.
    EXPECT_EQ(none.GetReplyKind(), 0);
    status.SetResponse(std::make_unique<StatusResponse>(0, u"", ""));
    handle.SetResponse(std::make_unique<HandleResponse>("h"));
    EXPECT_TRUE(none.MarkDone());
    EXPECT_TRUE(status.MarkDone());
    // MarkDone answers false only for a handle reply, since that handle still has to be closed; no
    // reply and a status reply answer true.
    EXPECT_FALSE(handle.MarkDone());
    EXPECT_TRUE(none.IsDone() && status.IsDone() && handle.IsDone());
    EXPECT_EQ(handle.GetReplyKind(), SSH_FXP_HANDLE);
    ResponseEvent copy = handle;
    // A copy compares equal to the event it was made from.
    EXPECT_TRUE(copy == handle);
}

TEST(SftpReplyEvents, TheSharedEmptyAttributesAreReadOnlyAndEmpty) {
    const FileAttributes& empty = AttrsResponse::Empty().attrs;
    FileAttributes mine = empty;   // callers change a copy
    mine.hasSize = true;
    EXPECT_FALSE(AttrsResponse::Empty().attrs.hasSize);
    // Every call returns the same shared object, and changing a copy of its attributes leaves it
    // unchanged.
    EXPECT_EQ(&AttrsResponse::Empty(), &AttrsResponse::Empty());
    EXPECT_EQ(empty.type, SSH_FILEXFER_TYPE_UNKNOWN);
}
