// corvane-test: sanitize
// The packet engine fed by hand: framing, malformed replies, reply matching and the closed state.
#include "sftp_test_support.h"

#include <poll.h>

#include <thread>

using namespace sftptest;
using namespace SFTP;

namespace {

// An engine whose version exchange is done with the given server version.
struct Engine {
    explicit Engine(uint32_t serverVersion = 3, uint32_t offered = 4, std::string peer = std::string())
        : channel(std::move(peer)), manager(channel, offered) {
        manager.OnChannelRequestReply(true);
        init = TakeSentPackets(manager, channel);
        Feed(manager, Packet(std::string(1, char(SSH_FXP_VERSION)) + U32(serverVersion)));
    }
    // Posts a READDIR and returns its request id.
    uint32_t PostReaddir(const ResponseEvent& event) {
        manager.PostReaddir("h", event);
        auto sent = TakeSentPackets(manager, channel);
        return IdOf(sent.back());
    }
    CaptureChannel channel;
    TestManager manager;
    std::vector<std::string> init;
};

std::string StatusBody(uint32_t id, uint32_t code, const std::string& msg = "m", const std::string& lang = "en") {
    return std::string(1, char(SSH_FXP_STATUS)) + U32(id) + U32(code) + Str(msg) + Str(lang);
}

} // namespace

TEST(SftpEngine, SendsInitWithTheOfferedVersionAndAdoptsALowerServerVersion) {
    Engine e(3, 4);
    ASSERT_EQ(e.init.size(), 1u);
    EXPECT_EQ(e.init[0], std::string(1, char(SSH_FXP_INIT)) + U32(4));
    EXPECT_TRUE(e.manager.Negotiated().IsSet());
    EXPECT_EQ(e.manager.GetVersion(), 3u);
    EXPECT_FALSE(e.manager.IsClosed());
}

TEST(SftpEngine, WritesTheSubsystemRequestWhenTheChannelOpens) {
    CaptureChannel channel;
    TestManager manager(channel, 4);
    CryptoPP::ByteQueue writer;
    manager.OnChannelOpen(writer);
    std::string bytes(size_t(writer.MaxRetrievable()), '\0');
    writer.Get(reinterpret_cast<byte*>(&bytes[0]), bytes.size());
    EXPECT_EQ(bytes, std::string(1, char(98)) + U32(7) + Str("subsystem") + std::string(1, '\1') + Str("sftp"));
}

TEST(SftpEngine, ARefusedSubsystemClosesTheChannelAndIsReported) {
    CaptureChannel channel;
    TestManager manager(channel, 4);
    manager.OnChannelRequestReply(false);
    EXPECT_TRUE(channel.closed);
    EXPECT_TRUE(channel.stoppedReceiving);
    EXPECT_EQ(manager.LastLog(), "The server has rejected the SFTP request.");
    EXPECT_TRUE(TakeSentPackets(manager, channel).empty());
}

TEST(SftpEngine, PacketsSplitAcrossChunksOrSharingOneChunkAreEachParsedOnceWhole) {
    Engine e;
    ResponseEvent first, second;
    uint32_t id1 = e.PostReaddir(first);
    uint32_t id2 = e.PostReaddir(second);
    std::string both = Packet(StatusBody(id1, SSH_FX_EOF)) + Packet(StatusBody(id2, SSH_FX_FAILURE));
    // The first packet arrives byte by byte: nothing happens until it is complete.
    for (size_t i = 0; i + 1 < Packet(StatusBody(id1, SSH_FX_EOF)).size(); ++i) {
        Feed(e.manager, both.substr(i, 1));
        EXPECT_FALSE(first.GetEvent().IsSet());
    }
    // The last byte of the first and the whole second packet come in one chunk.
    Feed(e.manager, both.substr(Packet(StatusBody(id1, SSH_FX_EOF)).size() - 1));
    ASSERT_TRUE(first.GetEvent().IsSet());
    ASSERT_TRUE(second.GetEvent().IsSet());
    EXPECT_EQ(first.GetStatus()->code, SSH_FX_EOF);
    EXPECT_EQ(second.GetStatus()->code, SSH_FX_FAILURE);
    EXPECT_EQ(Narrow(second.GetStatus()->message), "m");
    EXPECT_EQ(second.GetStatus()->language, "en");
    EXPECT_FALSE(e.manager.IsClosed());
}

// Each malformed reply ends in a protocol error: the manager closes, the waiter is released
// with status 7, the channel is closed, and the report names the fault.
TEST(SftpEngine, MalformedRepliesEndInAClearProtocolError) {
    struct Case {
        const char* what;
        std::function<std::string(uint32_t id)> bytes;
        const char* error;
        uint32_t serverVersion = 3;
    };
    std::vector<Case> cases = {
        {"unknown packet type", [](uint32_t id) { return Packet(std::string(1, '\x63') + U32(id)); }, "Invalid packet type."},
        {"a request type sent by the server", [](uint32_t id) { return Packet(std::string(1, char(SSH_FXP_INIT)) + U32(3)); }, "Invalid packet type."},
        {"a string longer than its packet",
         [](uint32_t id) { return Packet(std::string(1, char(SSH_FXP_HANDLE)) + U32(id) + U32(1000) + "abc"); },
         "Unexpected end of packet."},
        {"a string length of 0xFFFFFFFF",
         [](uint32_t id) { return Packet(std::string(1, char(SSH_FXP_DATA)) + U32(id) + U32(0xFFFFFFFF)); },
         "Unexpected end of packet."},
        {"fields beyond the packet, followed by another packet",
         [](uint32_t id) {
             return Packet(std::string(1, char(SSH_FXP_STATUS)) + U32(id) + U32(0)) + Packet(StatusBody(id + 1, 0));
         },
         "Unexpected end of packet."},
        {"bytes after the last field",
         [](uint32_t id) { return Packet(StatusBody(id, 0) + "junk"); }, "Unexpected packet data."},
        {"a NAME count beyond its entries",
         [](uint32_t id) { return Packet(std::string(1, char(SSH_FXP_NAME)) + U32(id) + U32(0x7FFFFFFF) + Str("a") + Str("-rw") + U32(0)); },
         "Unexpected end of packet."},
        {"an empty packet", [](uint32_t) { return Packet(""); }, "Unexpected end of packet."},
        {"a reply for an id never sent", [](uint32_t id) { return Packet(StatusBody(id + 100, 0)); }, "Invalid packet id."},
        {"a reply type that does not fit the request",
         [](uint32_t id) { return Packet(std::string(1, char(SSH_FXP_HANDLE)) + U32(id) + Str("h")); }, "Unexpected packet type."},
        {"a status with texts in a version-2 session",
         [](uint32_t id) { return Packet(StatusBody(id, 0)); }, "Unexpected packet data.", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Engine e(c.serverVersion);
        ResponseEvent waiting;
        uint32_t id = e.PostReaddir(waiting);
        Feed(e.manager, c.bytes(id));
        EXPECT_EQ(e.manager.LastLog(), std::string("SFTP protocol error: ") + c.error);
        EXPECT_TRUE(e.manager.IsClosed());
        EXPECT_TRUE(e.channel.closed);
        EXPECT_TRUE(e.channel.stoppedReceiving);
        ASSERT_TRUE(waiting.GetEvent().IsSet());
        EXPECT_EQ(waiting.GetStatus()->code, SSH_FX_CONNECTION_LOST);
        // Later requests are answered at once with NO_CONNECTION and nothing is sent.
        ResponseEvent later;
        EXPECT_TRUE(e.manager.PostReaddir("h", later));
        EXPECT_EQ(later.GetStatus()->code, SSH_FX_NO_CONNECTION);
        EXPECT_TRUE(TakeSentPackets(e.manager, e.channel).empty());
    }
}

TEST(SftpEngine, AServerVersionAboveTheOfferIsAProtocolError) {
    CaptureChannel channel;
    TestManager manager(channel, 4);
    manager.OnChannelRequestReply(true);
    Feed(manager, Packet(std::string(1, char(SSH_FXP_VERSION)) + U32(5)));
    EXPECT_EQ(manager.LastLog(), "SFTP protocol error: Invalid protocol version.");
    EXPECT_FALSE(manager.Negotiated().IsSet());
    EXPECT_TRUE(manager.IsClosed());
    EXPECT_TRUE(channel.closed);
}

TEST(SftpEngine, TheLastNewlineExtensionOfAVersionFourServerIsItsNewline) {
    struct Case {
        uint32_t version;
        const char* expected;
    } cases[] = {{4, "\n"}, {3, "\r\n"}};
    for (const Case& c : cases) {
        CaptureChannel channel;
        TestManager manager(channel, 4);
        manager.OnChannelRequestReply(true);
        Feed(manager, Packet(std::string(1, char(SSH_FXP_VERSION)) + U32(c.version) + Str("newline") + Str("\r") +
                             Str("other") + Str("x") + Str("newline") + Str("\n")));
        EXPECT_EQ(manager.GetServerNewline(), c.expected) << c.version;
    }
}

TEST(SftpEngine, ExtendedDataNeverReachesThePacketStream) {
    Engine e;
    ResponseEvent event;
    uint32_t id = e.PostReaddir(event);
    std::string packet = Packet(StatusBody(id, SSH_FX_EOF));
    auto& sink = e.manager.GetDataSink();
    sink.ChannelPut2(CryptoPP::DEFAULT_CHANNEL, reinterpret_cast<const byte*>(packet.data()), 5, 0, true);
    std::string noise = "sftp-server: some diagnostic\n";
    sink.ChannelPut2("1", reinterpret_cast<const byte*>(noise.data()), noise.size(), 0, true);
    Feed(e.manager, packet.substr(5));
    ASSERT_TRUE(event.GetEvent().IsSet());
    EXPECT_EQ(event.GetStatus()->code, SSH_FX_EOF);
    EXPECT_EQ(e.manager.GetExtendedDataText(), noise);
}

TEST(SftpEngine, AnExtendedReplyTakesTheRestOfItsPacket) {
    for (std::string data : {std::string(), std::string("\x00\x01rest", 6)}) {
        Engine e;
        ResponseEvent event;
        e.manager.GetIdMapper();
        // An EXTENDED request has no posted call: register the event by hand.
        event.SetExpectedType(SSH_FXP_EXTENDED);
        uint32_t id = e.manager.GetIdMapper().GetId(event);
        Feed(e.manager, Packet(std::string(1, char(SSH_FXP_EXTENDED_REPLY)) + U32(id) + data));
        ASSERT_EQ(event.GetReplyKind(), SSH_FXP_EXTENDED_REPLY);
        EXPECT_EQ(static_cast<ReplyResponse*>(event.GetResponse())->data, data);
    }
}

TEST(SftpEngine, RequestsFollowTheNegotiatedVersion) {
    // Version 3: no flags word on STAT, text flag cleared on OPEN, paths in the ANSI code page.
    Engine v3(3);
    v3.manager.PostStat(u"/a", ResponseEvent());
    v3.manager.PostOpen(u"/\u00E9", 0x41, FileAttributes(SSH_FILEXFER_TYPE_REGULAR), ResponseEvent());
    auto p3 = TakeSentPackets(v3.manager, v3.channel);
    ASSERT_EQ(p3.size(), 2u);
    EXPECT_EQ(p3[0].substr(5), Str("/a"));
    EXPECT_EQ(p3[1].substr(5), Str("/\xC3\xA9") + U32(0x01) + U32(0));

    // Version 4: STAT carries its flags, with the uid/gid bit sent as owner/group; FSTAT
    // drops that bit; OPEN keeps the text flag.
    Engine v4(4);
    v4.manager.SendStat(1, "/a", SSH_FILEXFER_ATTR_UIDGID);
    v4.manager.SendFstat(2, "h", SSH_FILEXFER_ATTR_UIDGID);
    v4.manager.SendOpen(3, "/f", 0x41, FileAttributes(SSH_FILEXFER_TYPE_REGULAR));
    auto p4 = TakeSentPackets(v4.manager, v4.channel);
    ASSERT_EQ(p4.size(), 3u);
    EXPECT_EQ(p4[0].substr(5), Str("/a") + U32(0x80));
    EXPECT_EQ(p4[1].substr(5), Str("h") + U32(0));
    EXPECT_EQ(p4[2].substr(5), Str("/f") + U32(0x41) + U32(0) + std::string(1, '\1'));
}

TEST(SftpEngine, RequestsTheVersionDoesNotAllowAreNotSent) {
    Engine v1(1);
    ResponseEvent event;
    EXPECT_FALSE(v1.manager.PostRename(u"a", u"b", event));
    EXPECT_EQ(v1.manager.Rename(u"a", u"b", 1000).code, SSH_FX_OP_UNSUPPORTED);
    EXPECT_FALSE(v1.manager.SendReadlink(1, "a"));
    EXPECT_FALSE(v1.manager.SendSymlink(1, "a", "b"));
    EXPECT_FALSE(v1.manager.SendExtended(1, "x", ""));
    EXPECT_TRUE(TakeSentPackets(v1.manager, v1.channel).empty());
    EXPECT_EQ(v1.manager.GetIdMapper().OutstandingCount(), 0u);
    EXPECT_FALSE(event.GetEvent().IsSet());
}

TEST(SftpEngine, SymlinkPathsAreReversedForOpenSshPeers) {
    Engine plain(3, 4, "SSH-2.0-SomeServer");
    Engine openssh(3, 4, "SSH-2.0-OpenSSH_9.2p1");
    plain.manager.SendSymlink(1, "link", "target");
    openssh.manager.SendSymlink(1, "link", "target");
    EXPECT_EQ(TakeSentPackets(plain.manager, plain.channel)[0].substr(5), Str("link") + Str("target"));
    EXPECT_EQ(TakeSentPackets(openssh.manager, openssh.channel)[0].substr(5), Str("target") + Str("link"));
}

TEST(SftpEngine, StatusMessagesArriveAsTheSameWideTextInBothEncodings) {
    // "Fehler é" in UTF-8 on the wire for both: version 3 reads the ANSI code page (UTF-8).
    for (uint32_t version : {3u, 4u}) {
        Engine e(version);
        ResponseEvent event;
        uint32_t id = e.PostReaddir(event);
        Feed(e.manager, Packet(StatusBody(id, SSH_FX_FAILURE, "Fehler \xC3\xA9")));
        EXPECT_EQ(event.GetStatus()->message, u"Fehler \u00E9") << version;
    }
}

TEST(SftpEngine, ListingsDropOnlyTheFolderAndItsParentAndAnEmptyNameReplyIsEndOfFolder) {
    // A name with '/' or NUL is kept as the server gave it: a walk that cannot take it names it
    // and fails its folder (it was once dropped here without a word).
    Engine e(3);
    ResponseEvent event;
    uint32_t id = e.PostReaddir(event);
    std::string entries;
    std::vector<std::string> names = {"ok.txt", ".", "..", "", "a/b", std::string("nul\0x", 5), "..hidden"};
    for (const std::string& n : names)
        entries += Str(n) + Str("-rw-r--r-- 1 u g 0 Jan 1 2020 " + n) + U32(0);
    Feed(e.manager, Packet(std::string(1, char(SSH_FXP_NAME)) + U32(id) + U32(uint32_t(names.size())) + entries));
    ASSERT_EQ(event.GetReplyKind(), SSH_FXP_NAME);
    auto& got = static_cast<NameResponse*>(event.GetResponse())->entries;
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].fileName, u"ok.txt");
    EXPECT_EQ(got[0].attrs.type, SSH_FILEXFER_TYPE_REGULAR);   // from the long name
    EXPECT_EQ(got[1].fileName, u"a/b");
    EXPECT_EQ(got[2].fileName, std::u16string(u"nul\0x", 5));
    EXPECT_EQ(got[3].fileName, u"..hidden");

    ResponseEvent end;
    uint32_t id2 = e.PostReaddir(end);
    Feed(e.manager, Packet(std::string(1, char(SSH_FXP_NAME)) + U32(id2) + U32(0)));
    ASSERT_NE(end.GetStatus(), nullptr);
    EXPECT_EQ(end.GetStatus()->code, SSH_FX_EOF);
    EXPECT_EQ(Narrow(end.GetStatus()->message), "sftplib: Empty SSH_FXP_NAME packet received.");
}

TEST(SftpEngine, NamesThatAreNotUtf8AreKeptAsTheirBytesInBothVersions) {
    // Version 4 is UTF-8 by the protocol, but a server's file system holds bytes: a Latin-1 name
    // or one that begins with FF FE once became empty and was dropped from the listing.
    const struct {
        const char* name;
        std::string wire;
        std::u16string wide;
    } rows[] = {
        {"Latin-1", "caf\xE9.bin", u"caf\xDCE9.bin"},
        {"FF FE first", "\xFF\xFE.bin", u"\xDCFF\xDCFE.bin"},
        {"UTF-8", "caf\xC3\xA9.bin", u"caf\u00E9.bin"},
        {"UTF-8 and a stray byte", "\xC3\xA9\xC3.bin", u"\u00E9\xDCC3.bin"},
    };
    for (uint32_t version : {3u, 4u}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + ", version " + std::to_string(version));
            Engine e(version);
            ResponseEvent event;
            const uint32_t id = e.PostReaddir(event);
            const std::string attrs = version < 4 ? U32(0) : U32(0) + std::string(1, char(SSH_FILEXFER_TYPE_REGULAR));
            const std::string longName = version < 4 ? Str("-rw-r--r-- 1 u g 0 Jan 1 2020 " + row.wire) : std::string();
            Feed(e.manager, Packet(std::string(1, char(SSH_FXP_NAME)) + U32(id) + U32(1) + Str(row.wire) + longName + attrs));
            ASSERT_EQ(event.GetReplyKind(), SSH_FXP_NAME);
            const auto& got = static_cast<NameResponse*>(event.GetResponse())->entries;
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].fileName, row.wide);
            // The name goes back to the server as the bytes it came as.
            e.manager.PostOpen(u"/d/" + got[0].fileName, SSH_FXF_READ, FileAttributes(SSH_FILEXFER_TYPE_REGULAR),
                               ResponseEvent());
            const auto sent = TakeSentPackets(e.manager, e.channel);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].substr(5, 4 + 3 + row.wire.size()), Str("/d/" + row.wire));
        }
    }
}

TEST(SftpEngine, AHandleForARequestWhoseWaiterGaveUpIsClosedAtOnce) {
    Engine e;
    ResponseEvent event;
    event.MarkDone();
    e.manager.PostOpendir(u"/dir", event);
    uint32_t id = IdOf(TakeSentPackets(e.manager, e.channel).back());
    Feed(e.manager, Packet(std::string(1, char(SSH_FXP_HANDLE)) + U32(id) + Str("H1")));
    EXPECT_TRUE(event.GetEvent().IsSet());
    auto sent = TakeSentPackets(e.manager, e.channel);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], char(SSH_FXP_CLOSE));
    EXPECT_EQ(sent[0].substr(5), Str("H1"));
}

TEST(SftpEngine, AnAutoEventClosesTheHandleItHoldsAndNothingElse) {
    Engine e;
    uint32_t id;
    {
        AutoResponseEvent holder(e.manager);
        e.manager.PostOpen(u"/f", SSH_FXF_READ, FileAttributes(SSH_FILEXFER_TYPE_REGULAR), holder);
        id = IdOf(TakeSentPackets(e.manager, e.channel).back());
        Feed(e.manager, Packet(std::string(1, char(SSH_FXP_HANDLE)) + U32(id) + Str("H2")));
        EXPECT_TRUE(TakeSentPackets(e.manager, e.channel).empty());
    }
    auto sent = TakeSentPackets(e.manager, e.channel);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], char(SSH_FXP_CLOSE));
    EXPECT_EQ(sent[0].substr(5), Str("H2"));
    {
        AutoResponseEvent holder(e.manager);
        e.manager.PostOpen(u"/g", SSH_FXF_READ, FileAttributes(SSH_FILEXFER_TYPE_REGULAR), holder);
        id = IdOf(TakeSentPackets(e.manager, e.channel).back());
        Feed(e.manager, Packet(StatusBody(id, SSH_FX_NO_SUCH_FILE)));
    }
    EXPECT_TRUE(TakeSentPackets(e.manager, e.channel).empty());
}

TEST(SftpEngine, OpenDirThatTimesOutClosesALateHandleExactlyOnce) {
    Engine e;
    ByteString handle;
    SftpStatus status = e.manager.OpenDir(u"/d", handle, 0);
    EXPECT_EQ(status.code, SSH_FX_TIMEOUT);
    uint32_t id = IdOf(TakeSentPackets(e.manager, e.channel).back());
    Feed(e.manager, Packet(std::string(1, char(SSH_FXP_HANDLE)) + U32(id) + Str("late")));
    auto sent = TakeSentPackets(e.manager, e.channel);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].substr(5), Str("late"));
}

TEST(SftpEngine, AQueuedRequestWakesTheLoopAndAFullChannelDoesNot) {
    Engine e;
    e.manager.Service();
    WaitObjectContainer idle;
    e.manager.GetWaitObjects(idle, false);
    ASSERT_EQ(idle.size(), 1u);
    pollfd p{idle[0].fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);   // nothing queued: the loop may sleep
    // Callers post from their own threads (the test thread parsed the version: it is the loop's).
    std::thread([&] { e.manager.PostReaddir("h", ResponseEvent()); }).join();
    EXPECT_EQ(::poll(&p, 1, 0), 1);   // a queued request wakes it at once
    WaitObjectContainer blocked;
    e.manager.GetWaitObjects(blocked, true);
    EXPECT_TRUE(blocked.empty());
    // A window smaller than the queue leaves the rest queued and the event set.
    e.manager.Service();
    e.manager.FillSendWindow(3);
    EXPECT_EQ(e.channel.sent.size(), 3u);
    EXPECT_EQ(::poll(&p, 1, 0), 1);
}

namespace {

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

} // namespace

TEST(SftpEvent, CopiesShareOneStateAndRacingSetsAndResetsLeaveNoStaleState) {
    Event a;
    Event b = a;
    EXPECT_FALSE(b.IsSet());
    a.Set();
    EXPECT_TRUE(b.IsSet());
    EXPECT_TRUE(Readable(b.Fd()));
    b.Reset();
    b.Reset();
    EXPECT_FALSE(a.IsSet());
    EXPECT_FALSE(Readable(a.Fd()));
    EXPECT_TRUE(Event(true).IsSet());

    // A thread that saw the descriptor become readable finds the event set, however soon it looks.
    for (int round = 0; round < 500; ++round) {
        Event fresh;
        std::thread setter([&] { fresh.Set(); });
        while (!Readable(fresh.Fd())) {
        }
        EXPECT_TRUE(fresh.IsSet()) << "round " << round;
        setter.join();
    }

    // Sets and resets from two threads at once: afterwards the test without waiting agrees with
    // the descriptor, and a last Set is never lost.
    for (int round = 0; round < 20; ++round) {
        std::thread setter([&] {
            for (int i = 0; i < 500; ++i)
                a.Set();
        });
        for (int i = 0; i < 500; ++i)
            b.Reset();
        setter.join();
        EXPECT_EQ(a.IsSet(), Readable(a.Fd()));
        a.Set();
        EXPECT_TRUE(b.IsSet());
        EXPECT_EQ(Event::WaitAny(Event(), b), 1);
        b.Reset();
        EXPECT_FALSE(a.IsSet());
        EXPECT_FALSE(Readable(a.Fd()));
    }
}

TEST(SftpEngine, AReplyEventIsReusedOnlyOnceNoLateReplyCanReachIt) {
    Engine e;
    int abandonedFd;
    uint32_t id;
    {
        // The waiter gives up: only the request-id map still holds the event.
        ResponseEvent abandoned;
        abandonedFd = abandoned.GetEvent().Fd();
        id = e.PostReaddir(abandoned);
    }
    std::vector<ResponseEvent> fresh(8);
    for (const ResponseEvent& event : fresh) {
        EXPECT_NE(event.GetEvent().Fd(), abandonedFd);
        EXPECT_FALSE(event.GetEvent().IsSet());
    }
    // The late reply lands on its own event, which is free for reuse only now, and unset.
    Feed(e.manager, Packet(StatusBody(id, SSH_FX_EOF)));
    for (const ResponseEvent& event : fresh)
        EXPECT_FALSE(Readable(event.GetEvent().Fd()));
    ResponseEvent next;
    EXPECT_EQ(next.GetEvent().Fd(), abandonedFd);
    EXPECT_FALSE(next.GetEvent().IsSet());
    EXPECT_FALSE(Readable(next.GetEvent().Fd()));
    EXPECT_EQ(next.GetResponse(), nullptr);

    // An event that someone still shares is never handed out again.
    Event kept = next.GetEvent();
    next = ResponseEvent();
    std::vector<ResponseEvent> more(8);
    for (const ResponseEvent& event : more)
        EXPECT_NE(event.GetEvent().Fd(), kept.Fd());
    kept.Set();
    EXPECT_TRUE(kept.IsSet());
    for (const ResponseEvent& event : more)
        EXPECT_FALSE(event.GetEvent().IsSet());
}

namespace {

// The offset and data of a WRITE body with the handle "h".
struct WriteFields {
    uint64_t offset;
    std::string data;
};

WriteFields FieldsOfWrite(const std::string& body) {
    EXPECT_EQ(body[0], char(SSH_FXP_WRITE));
    const size_t at = 1 + 4 + 4 + 1;
    uint64_t offset = 0;
    for (size_t i = 0; i < 8; ++i)
        offset = (offset << 8) | uint8_t(body[at + i]);
    return {offset, body.substr(at + 8 + 4)};
}

// Four writes of ten bytes at offsets 0, 10, 20 and 30 posted from another thread, as an upload does,
// with at most two at the server.
struct QueuedWrites {
    explicit QueuedWrites(Engine& e) : queue(std::make_shared<RequestQueue>(2)), events(4) {
        std::thread([&] {
            for (uint32_t i = 0; i < 4; ++i)
                e.manager.PostQueuedWrite(queue, "h", i * 10, std::string(10, char('a' + i)), events[i]);
        }).join();
    }
    uint32_t Code(size_t i) const {
        const StatusResponse* status = events[i].GetStatus();
        return status ? status->code : 0xFFFFFFFFu;
    }
    RequestQueuePtr queue;
    std::vector<ResponseEvent> events;
};

} // namespace

TEST(SftpEngine, QueuedWritesLeaveOneForEachStatusWithinTheParseThatReadsIt) {
    Engine e;
    QueuedWrites w(e);
    auto first = TakeSentPackets(e.manager, e.channel);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(FieldsOfWrite(first[0]).offset, 0u);
    EXPECT_EQ(FieldsOfWrite(first[1]).offset, 10u);
    WaitObjectContainer waits;
    e.manager.GetWaitObjects(waits, false);
    ASSERT_EQ(waits.size(), 1u);
    pollfd p{waits[0].fd, POLLIN, 0};

    // The loop thread queues the held write while it parses: no wake-up, it leaves with this pass's fill.
    Feed(e.manager, Packet(StatusBody(IdOf(first[0]), SSH_FX_OK)));
    EXPECT_EQ(w.Code(0), uint32_t(SSH_FX_OK));
    EXPECT_EQ(::poll(&p, 1, 0), 0);
    auto second = TakeSentPackets(e.manager, e.channel);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(FieldsOfWrite(second[0]).offset, 20u);
    EXPECT_EQ(FieldsOfWrite(second[0]).data, std::string(10, 'c'));

    Feed(e.manager, Packet(StatusBody(IdOf(first[1]), SSH_FX_OK)));
    auto third = TakeSentPackets(e.manager, e.channel);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(FieldsOfWrite(third[0]).offset, 30u);

    Feed(e.manager, Packet(StatusBody(IdOf(second[0]), SSH_FX_OK)));
    Feed(e.manager, Packet(StatusBody(IdOf(third[0]), SSH_FX_OK)));
    EXPECT_TRUE(TakeSentPackets(e.manager, e.channel).empty());
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(w.Code(i), uint32_t(SSH_FX_OK)) << i;
}

TEST(SftpEngine, AStoppedWriteQueueNeverSendsWhatItHolds) {
    enum class Stop { FailedStatus, ByUploader, Closed };
    struct Case {
        const char* what;
        Stop stop;
        uint32_t heldCode;       // what the two held writes get
        uint32_t secondCode;     // what the second write, at the server, gets
    } cases[] = {
        {"a failed status", Stop::FailedStatus, SSH_FX_PERMISSION_DENIED, SSH_FX_OK},
        {"the uploader stops the queue", Stop::ByUploader, SSH_FX_FAILURE, SSH_FX_OK},
        {"the connection closes", Stop::Closed, SSH_FX_CONNECTION_LOST, SSH_FX_CONNECTION_LOST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Engine e;
        QueuedWrites w(e);
        auto atServer = TakeSentPackets(e.manager, e.channel);
        ASSERT_EQ(atServer.size(), 2u);
        if (c.stop == Stop::FailedStatus)
            Feed(e.manager, Packet(StatusBody(IdOf(atServer[0]), SSH_FX_PERMISSION_DENIED)));
        else if (c.stop == Stop::ByUploader)
            e.manager.StopQueuedRequests(w.queue, SSH_FX_FAILURE);
        else
            e.manager.MarkClosed();
        EXPECT_EQ(w.Code(2), c.heldCode);
        EXPECT_EQ(w.Code(3), c.heldCode);
        // The write already at the server still takes its own reply; a good one releases nothing.
        Feed(e.manager, Packet(StatusBody(IdOf(atServer[1]), SSH_FX_OK)));
        EXPECT_EQ(w.Code(1), c.secondCode);
        EXPECT_TRUE(TakeSentPackets(e.manager, e.channel).empty());
        // A write posted to the stopped queue is answered at once and never sent.
        ResponseEvent late;
        std::thread([&] { e.manager.PostQueuedWrite(w.queue, "h", 40, "late", late); }).join();
        ASSERT_NE(late.GetStatus(), nullptr);
        EXPECT_NE(late.GetStatus()->code, uint32_t(SSH_FX_OK));
        EXPECT_TRUE(TakeSentPackets(e.manager, e.channel).empty());
    }
}

TEST(SftpEngine, QueuedReadsLeaveOneForEachDataReplyAndEndOfFileStopsTheRest) {
    Engine e;
    auto queue = std::make_shared<RequestQueue>(2);
    std::vector<ResponseEvent> events(4);
    std::thread([&] {
        for (uint32_t i = 0; i < 4; ++i)
            e.manager.PostQueuedRead(queue, "h", i * 100, 100, events[i]);
    }).join();
    auto first = TakeSentPackets(e.manager, e.channel);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1], std::string(1, char(SSH_FXP_READ)) + U32(IdOf(first[1])) + Str("h") + U64(100) + U32(100));

    Feed(e.manager, Packet(std::string(1, char(SSH_FXP_DATA)) + U32(IdOf(first[0])) + Str(std::string(100, 'x'))));
    auto second = TakeSentPackets(e.manager, e.channel);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], std::string(1, char(SSH_FXP_READ)) + U32(IdOf(second[0])) + Str("h") + U64(200) + U32(100));
    ASSERT_NE(dynamic_cast<DataResponse*>(events[0].GetResponse()), nullptr);

    // The end of the file: the read still held is never sent and ends the same way.
    Feed(e.manager, Packet(StatusBody(IdOf(first[1]), SSH_FX_EOF)));
    EXPECT_TRUE(TakeSentPackets(e.manager, e.channel).empty());
    ASSERT_NE(events[3].GetStatus(), nullptr);
    EXPECT_EQ(events[3].GetStatus()->code, uint32_t(SSH_FX_EOF));
    EXPECT_FALSE(events[2].GetEvent().IsSet());   // at the server, its reply still to come
}
