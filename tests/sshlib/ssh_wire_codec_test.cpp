// corvane-test: sanitize
// SSH data types on the wire, name-lists and the protocol-error helpers.
#include "sshlib/ssh_wire_codec.h"

#include <cryptopp/asn.h>
#include <cryptopp/filters.h>
#include <cryptopp/queue.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Returns a new queue holding a copy of bytes, ready to be read from the front.
CryptoPP::ByteQueue QueueOf(const Bytes& bytes)
{
    CryptoPP::ByteQueue q;
    q.Put(bytes.data(), bytes.size());
    return q;
}

// Moves everything retrievable from q into a vector, leaving q empty.
Bytes Drain(CryptoPP::BufferedTransformation& q)
{
    Bytes out(size_t(q.MaxRetrievable()));
    q.Get(out.data(), out.size());
    return out;
}

// Runs f and returns the disconnect it raised (reason, description); fails the test when none.
std::pair<uint32_t, std::string> DisconnectOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const SSH::CauseToDisconnect& e) {
        EXPECT_EQ(e.LanguageTag(), "en");
        return {e.ReasonCode(), e.Description()};
    }
    ADD_FAILURE() << "no disconnect raised";
    return {0, ""};
}

// A string is a big-endian uint32 length followed by the raw bytes, so an embedded NUL survives
// and "" is four zero bytes.
TEST(SshWireEncoding, IntegersAndStringsRoundTripBigEndian)
{
    CryptoPP::ByteQueue q;
    PutSshUint32(q, 0x01020304);
    PutSshUint64(q, 0x1122334455667788ull);
    PutSshString(q, std::string("ab\0c", 4));
    PutSshString(q, "");
    PutSshString(q, "xyz");
    q.Put(CryptoPP::byte(7));
    q.Put(CryptoPP::byte(2)); // any non-zero byte is true

    const Bytes wire = Drain(q);
    const Bytes expected = {1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0, 0, 0, 4, 'a', 'b', 0, 'c',
                            0, 0, 0, 0, 0, 0, 0, 3, 'x', 'y', 'z', 7, 2};
    EXPECT_EQ(wire, expected);

    CryptoPP::ByteQueue in = QueueOf(wire);
    EXPECT_EQ(GetSshUint32(in), 0x01020304u);
    EXPECT_EQ(GetSshUint64(in), 0x1122334455667788ull);
    EXPECT_EQ(GetSshString(in), std::string("ab\0c", 4));
    EXPECT_EQ(GetSshString(in), "");
    CryptoPP::ByteQueue into;
    // GetSshStringInto writes only the body, without the length prefix, into another queue.
    GetSshStringInto(in, into);
    EXPECT_EQ(Drain(into), (Bytes{'x', 'y', 'z'}));
    EXPECT_EQ(GetSshByte(in), 7);
    EXPECT_TRUE(GetSshBoolean(in));
    EXPECT_EQ(in.MaxRetrievable(), 0u);
}

TEST(SshWireEncoding, StringFromStreamCopiesAndKeepsSource)
{
    CryptoPP::ByteQueue source = QueueOf({9, 8, 7});
    CryptoPP::ByteQueue out;
    // The output is the length 3 followed by the body, and the source still holds its 3 bytes, so
    // copying does not consume it.
    PutSshStringFrom(out, source);
    EXPECT_EQ(Drain(out), (Bytes{0, 0, 0, 3, 9, 8, 7}));
    EXPECT_EQ(source.MaxRetrievable(), 3u);
}

TEST(SshWireEncoding, MpintUsesShortestSignedForm)
{
    struct Case {
        long value;
        Bytes wire;
    };
    // Values use the shortest two's-complement form: 0 has no bytes; 0x80 needs a leading 0x00 or
    // its top bit would read as negative; -128 fits in one byte as 0x80, while -129 needs FF 7F.
    const std::vector<Case> cases = {
        {0, {0, 0, 0, 0}},
        {0x80, {0, 0, 0, 2, 0x00, 0x80}},
        {-1, {0, 0, 0, 1, 0xFF}},
        {0x7F, {0, 0, 0, 1, 0x7F}},
        {-128, {0, 0, 0, 1, 0x80}},
        {-129, {0, 0, 0, 2, 0xFF, 0x7F}},
        {0x123456, {0, 0, 0, 3, 0x12, 0x34, 0x56}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        CryptoPP::ByteQueue out;
        PutSshMpint(out, CryptoPP::Integer(c.value));
        EXPECT_EQ(Drain(out), c.wire);
        CryptoPP::ByteQueue in = QueueOf(c.wire);
        CryptoPP::Integer back;
        GetSshMpint(in, back);
        EXPECT_EQ(back, CryptoPP::Integer(c.value));
    }
    // RFC 4251's example of a large positive value.
    CryptoPP::ByteQueue out;
    // The trailing 'h' marks the string as hex for CryptoPP::Integer. The value has fifteen hex
    // digits, so its first byte is 0x09, whose top bit is clear, and no sign byte is added: length
    // 8.
    PutSshMpint(out, CryptoPP::Integer("0x9a378f9b2e332a7h"));
    EXPECT_EQ(Drain(out), (Bytes{0, 0, 0, 8, 0x09, 0xa3, 0x78, 0xf9, 0xb2, 0xe3, 0x32, 0xa7}));
}

TEST(SshWireEncoding, OidIsReadFromItsDerEncoding)
{
    // The OID is DER-encoded, wrapped as an SSH string, and must read back equal.
    const CryptoPP::OID krb5 = CryptoPP::OID(1) + 2 + 840 + 113554 + 1 + 2 + 2;
    CryptoPP::ByteQueue der;
    krb5.DEREncode(der);
    CryptoPP::ByteQueue wire;
    PutSshStringFrom(wire, der);
    CryptoPP::OID back;
    GetSshOid(wire, back);
    EXPECT_TRUE(back == krb5);
}

TEST(SshWireEncoding, TruncatedInputEndsWithProtocolError)
{
    struct Case {
        const char* what;
        Bytes input;
        std::function<void(CryptoPP::BufferedTransformation&)> read;
        size_t leftAfter; // bytes the failed read leaves behind
    };
    // leftAfter shows what a failed read consumes: fixed-size reads take the partial bytes and
    // leave nothing, while string, block and mpint reads take the 4-byte length and leave the
    // short body, so 0,0,0,5,'a','b' leaves 2. A length of 0xFFFFFFFF against one remaining byte
    // must fail the same way.
    const std::vector<Case> cases = {
        {"byte from nothing", {}, [](auto& in) { GetSshByte(in); }, 0},
        {"uint32 from three bytes", {1, 2, 3}, [](auto& in) { GetSshUint32(in); }, 0},
        {"uint64 from six bytes", {0, 0, 0, 1, 2, 3}, [](auto& in) { GetSshUint64(in); }, 0},
        {"string longer than the rest", {0, 0, 0, 5, 'a', 'b'}, [](auto& in) { GetSshString(in); }, 2},
        {"string of length 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 'a'}, [](auto& in) { GetSshString(in); }, 1},
        {"string block too short", {0, 0, 0, 2, 'a'},
         [](auto& in) {
             CryptoPP::SecByteBlock b;
             GetSshStringBlock(in, b);
         },
         1},
        {"mpint too short", {0, 0, 0, 9, 1},
         [](auto& in) {
             CryptoPP::Integer i;
             GetSshMpint(in, i);
         },
         1},
        {"bytes too few", {1, 2},
         [](auto& in) {
             uint8_t b[3];
             GetSshBytes(in, b, 3);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CryptoPP::ByteQueue in = QueueOf(c.input);
        const auto [reason, text] = DisconnectOf([&] { c.read(in); });
        EXPECT_EQ(reason, 2u);
        EXPECT_EQ(text, "unexpected end of packet");
        EXPECT_EQ(in.MaxRetrievable(), c.leftAfter);
    }
}

TEST(SshWireEncoding, WrongMessageNumberNamesBothNumbers)
{
    CryptoPP::ByteQueue in = QueueOf({21});
    // Byte 21 where 20 is expected gives reason 2 and a text that names both numbers.
    const auto [reason, text] = DisconnectOf([&] { ExpectMessageNumber(in, 20); });
    EXPECT_EQ(reason, 2u);
    EXPECT_EQ(text, "unexpected message number 21, should be 20");

    CryptoPP::ByteQueue right = QueueOf({20});
    EXPECT_NO_THROW(ExpectMessageNumber(right, 20));
}

TEST(SshNameList, ContainsComparesWholeNamesExactly)
{
    // Matching is by whole name and case-sensitive: a substring or the whole list does not match,
    // an empty list contains nothing, and an empty piece between two commas matches an empty name.
    const std::string list = "aes128-cbc,aes256-cbc";
    EXPECT_TRUE(NameListContains(list, "aes256-cbc"));
    EXPECT_TRUE(NameListContains(list, "aes128-cbc"));
    EXPECT_FALSE(NameListContains(list, "aes256"));
    EXPECT_FALSE(NameListContains(list, "AES256-CBC"));
    EXPECT_FALSE(NameListContains(list, "aes128-cbc,aes256-cbc"));
    EXPECT_FALSE(NameListContains("", "x"));
    EXPECT_TRUE(NameListContains("a,,b", ""));
}

TEST(SshNameList, AllKnownRejectsEmptyPiecesAndUnknownNames)
{
    const std::string known = "a,b,c";
    struct Case {
        std::string list;
        bool ok;
    };
    // Every piece must be non-empty and known, in any order: an empty list, doubled, leading or
    // trailing commas, an unknown name and a differently cased name all fail.
    for (const Case& c : std::vector<Case>{{"a", true}, {"c,a", true}, {"", false}, {"a,,b", false},
                                          {",a", false}, {"a,", false}, {"a,d", false}, {"A", false}}) {
        SCOPED_TRACE(c.list);
        EXPECT_EQ(NameListAllKnown(known, c.list), c.ok);
    }
}

TEST(SshNameList, FirstCommonNameFollowsTheClientOrder)
{
    // The second argument's order decides: "A" is not in "C,B", so "B", which comes before "C" in
    // "A,B,C", wins. No common name gives "".
    EXPECT_EQ(FirstCommonName("C,B", "A,B,C"), "B");
    EXPECT_EQ(FirstCommonName("3des-cbc,aes128-cbc", "aes256-cbc,aes128-cbc,3des-cbc"), "aes128-cbc");
    EXPECT_EQ(FirstCommonName("X,Y", "A,B"), "");
    EXPECT_EQ(FirstCommonName("", ""), "");
}

TEST(SshNameList, MergeAppendsMissingNamesInOrder)
{
    std::string list = "A,B";
    // Names from the second list that the first lacks are appended in the second list's order,
    // here "C" then "D"; an empty target takes the whole list, and merging "" changes nothing.
    MergeNameLists(list, "B,C,A,D");
    EXPECT_EQ(list, "A,B,C,D");
    std::string empty;
    MergeNameLists(empty, "B,C");
    EXPECT_EQ(empty, "B,C");
    MergeNameLists(empty, "");
    EXPECT_EQ(empty, "B,C");
}

TEST(SshProtocolErrors, HelpersDisconnectWithTheirTexts)
{
    struct Case {
        std::function<void()> call;
        std::string text;
    };
    // Each helper disconnects with reason 2 and its own text: CheckOutTransportState throws when
    // its two numbers differ (1 against 0), and each side check throws when given the other side.
    const std::vector<Case> cases = {
        {[] { DisconnectProtocolError("boom"); }, "boom"},
        {[] { CheckOutTransportState("wrong state", 1, 0); }, "wrong state"},
        {[] { CheckPacketForServer(SSH_SIDE_CLIENT); }, "received packet meant for server"},
        {[] { CheckPacketForClient(SSH_SIDE_SERVER); }, "received packet meant for client"},
    };
    for (const Case& c : cases) {
        const auto [reason, text] = DisconnectOf(c.call);
        EXPECT_EQ(reason, 2u);
        EXPECT_EQ(text, c.text);
    }
    EXPECT_NO_THROW(CheckOutTransportState("x", 2, 2));
    EXPECT_NO_THROW(CheckPacketForServer(SSH_SIDE_SERVER));
    EXPECT_NO_THROW(CheckPacketForClient(SSH_SIDE_CLIENT));
}

TEST(SshMessageNames, NamesKnownRangesAndFlagsOthers)
{
    struct Case {
        unsigned number;
        const char* name;
    };
    // Known numbers map to names; 30..49 and 60..79 get a range prefix plus the number; 0, 7 and
    // 255 are flagged as unrecognized. 0x114 is 276, whose low byte is 20, and it is expected to
    // name as SSH_MSG_KEXINIT.
    const std::vector<Case> cases = {
        {1, "SSH_MSG_DISCONNECT"},       {20, "SSH_MSG_KEXINIT"},         {21, "SSH_MSG_NEWKEYS"},
        {30, "SSH_MSG_KEX_30"},          {35, "SSH_MSG_KEX_35"},          {49, "SSH_MSG_KEX_49"},
        {50, "SSH_MSG_USERAUTH_REQUEST"}, {60, "SSH_MSG_USERAUTH_60"},    {79, "SSH_MSG_USERAUTH_79"},
        {94, "SSH_MSG_CHANNEL_DATA"},    {100, "SSH_MSG_CHANNEL_FAILURE"}, {7, "7 (unrecognized)"},
        {0, "0 (unrecognized)"},         {255, "255 (unrecognized)"},     {0x114, "SSH_MSG_KEXINIT"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SshMessageName(c.number), c.name) << c.number;
}

} // namespace
