// corvane-test: sanitize
// What a client's transfer calls prove about their targets: a table of call sequences of one client.
#include <gtest/gtest.h>

#include <vector>

#include "transfer/copy_proof.h"

namespace {

// One transfer call: the copy it writes, where it starts, whether a checksum matched the part before
// the start, how far it gets, and whether it ends complete. A call that never starts writing (the
// server refused it) has `writes` false; `unanswered`: the server did not answer its store in time.
struct SCall {
    bool upload;
    const wchar_t* local;
    const wchar_t* remote;
    std::uint64_t start;
    bool checked;
    std::uint64_t reached;
    bool complete;
    bool writes = true;
    bool unanswered = false;
};

struct SCase {
    const char* what;
    std::vector<SCall> calls;
    bool proven;  // what the last call proves
};

TEST(CopyProof, ACompleteCallProvesItsCopyOnlyWhenEveryByteWasTransferredOrChecksummed)
{
    const SCall kCutAt400{false, L"/l/a", L"/r/a", 0, false, 400, false};
    const SCase cases[] = {
        {"from the first byte, complete", {{false, L"/l/a", L"/r/a", 0, false, 1000, true}}, true},
        {"from the first byte, cut", {kCutAt400}, false},
        {"a part matched by a checksum, continued", {{false, L"/l/a", L"/r/a", 400, true, 1000, true}}, true},
        {"a whole file matched by a checksum, nothing sent", {{false, L"/l/a", L"/r/a", 1000, true, 1000, true}}, true},
        {"a part nothing checked, continued", {{false, L"/l/a", L"/r/a", 400, false, 1000, true}}, false},
        {"a whole file nothing checked, nothing sent", {{false, L"/l/a", L"/r/a", 1000, false, 1000, true}}, false},
        {"cut, then its own part continued", {kCutAt400, {false, L"/l/a", L"/r/a", 400, false, 1000, true}}, true},
        {"cut, then continued from a shorter part", {kCutAt400, {false, L"/l/a", L"/r/a", 300, false, 1000, true}}, true},
        {"cut, then continued past a gap", {kCutAt400, {false, L"/l/a", L"/r/a", 500, false, 1000, true}}, false},
        {"cut, a refused repeat, then its own part continued",
         {kCutAt400, {false, L"/l/a", L"/r/a", 400, false, 400, false, false}, {false, L"/l/a", L"/r/a", 400, false, 1000, true}},
         true},
        {"another file's part at the same length", {kCutAt400, {false, L"/l/b", L"/r/b", 400, false, 1000, true}}, false},
        {"the same paths the other way", {kCutAt400, {true, L"/l/a", L"/r/a", 400, false, 1000, true}}, false},
        {"a part nothing checked, cut, then continued",
         {{false, L"/l/a", L"/r/a", 400, false, 600, false}, {false, L"/l/a", L"/r/a", 600, false, 1000, true}},
         false},
        {"proven, then a call that does not start", {{false, L"/l/a", L"/r/a", 0, false, 1000, true},
                                                     {false, L"/l/a", L"/r/a", 0, false, 0, false, false}},
         false},
        // The session left behind may still act on a store it did not answer.
        {"an unanswered store, then sent again from the first byte",
         {{true, L"/l/a", L"/r/a", 0, false, 1000, false, true, true}, {true, L"/l/a", L"/r/a", 0, false, 1000, true}},
         false},
        {"an unanswered store, then its own part continued",
         {{true, L"/l/a", L"/r/a", 0, false, 1000, false, true, true}, {true, L"/l/a", L"/r/a", 1000, false, 1000, true}},
         false},
        {"an unanswered store of another file",
         {{true, L"/l/b", L"/r/b", 0, false, 1000, false, true, true}, {true, L"/l/a", L"/r/a", 0, false, 1000, true}},
         true},
        {"an unanswered store, then a download of the same paths",
         {{true, L"/l/a", L"/r/a", 0, false, 1000, false, true, true}, {false, L"/l/a", L"/r/a", 0, false, 1000, true}},
         true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        Ftp::CCopyProof proof;
        for (const SCall& call : c.calls) {
            proof.StartCall();
            if (call.writes) {
                proof.BeginWriting(call.upload, call.local, call.remote, call.start, call.checked);
                for (std::uint64_t done = call.start + 100; done <= call.reached; done += 100) proof.Advance(done);
            }
            if (call.unanswered) proof.StoreUnanswered(call.local, call.remote);
            proof.EndCall(call.complete);
        }
        EXPECT_EQ(proof.IsLastCallProven(), c.proven);
    }
}

// A complete call that proves nothing says which part nothing checked; a proven one, a failed one
// and one whose reason is already a sentence of ours keep their result. A part the caller vouches
// for (an earlier client's own download of the same file) counts as this client's own.
TEST(CopyProof, AnUnprovenCopySaysWhyAndAVouchedPartCountsAsTheClientsOwn)
{
    const struct {
        const char* what;
        bool upload;
        std::uint64_t vouched;  // the caller vouches for the local file's first bytes (0: no)
        std::uint64_t start;
        bool writes;
        int measured;  // -1 not measured, 0 neither length nor checksum, 1 the length matched
        Ftp::ErrorCode outcome;
        bool proven;
        const char* said;  // the start of the result's text
        std::uint64_t vouchedUnchecked = 0;   // of the vouched part, the first bytes nothing checked
    } cases[] = {
        {"a download continuing an unchecked part", false, 0, 400, true, -1, Ftp::ErrorCode(L"", Ftp::kTransferComplete),
         false, "Received, but not proven: the first 400 bytes were in the local file before this transfer"},
        {"an SFTP download continuing an unchecked part (code 0)", false, 0, 400, true, -1, Ftp::ErrorCode(), false,
         "Received, but not proven: the first 400 bytes were in the local file"},
        {"an upload continuing an unchecked part", true, 0, 400, true, 1, Ftp::ErrorCode(L"226 Done", Ftp::kTransferComplete),
         false, "Sent, but not proven: the first 400 bytes were on the server before this transfer"},
        {"from the first byte, measured by nothing", false, 0, 0, true, 0, Ftp::ErrorCode(L"", Ftp::kTransferComplete), false,
         "Received, but not proven: neither the server's size of the file nor a checksum could measure the copy"},
        {"nothing written", false, 0, 0, false, -1, Ftp::ErrorCode(L"", Ftp::kTransferComplete), false,
         "Received, but not proven: no byte was received"},
        {"a reason of the client's own stays", false, 0, 400, true, -1,
         Ftp::ComposedResult(L"Received, but not proven: %s", Ftp::kTransferComplete, plib::TString(L"why")), false,
         "Received, but not proven: why"},
        {"a failure stays", false, 0, 400, true, -1, Ftp::ErrorCode(L"550 No", Ftp::kError), false, "550 No"},
        {"proven from the first byte", false, 0, 0, true, 1, Ftp::ErrorCode(L"", Ftp::kTransferComplete), true, ""},
        {"a vouched part continued", false, 400, 400, true, 1, Ftp::ErrorCode(L"", Ftp::kTransferComplete), true, ""},
        {"a vouched part continued from less", false, 400, 300, true, 1, Ftp::ErrorCode(L"", Ftp::kTransferComplete), true, ""},
        {"past a vouched part", false, 400, 500, true, 1, Ftp::ErrorCode(L"", Ftp::kTransferComplete), false,
         "Received, but not proven: the first 500 bytes"},
        {"a vouched download's paths sent the other way", true, 400, 400, true, 1, Ftp::ErrorCode(L"", Ftp::kTransferComplete),
         false, "Sent, but not proven: the first 400 bytes"},
        // An earlier run began on 100 bytes that were there before and wrote up to 400: those 100
        // are what nothing checked, not the 400 of the pause.
        {"a vouched part after bytes nothing checked", false, 400, 400, true, 1,
         Ftp::ErrorCode(L"", Ftp::kTransferComplete), false,
         "Received, but not proven: the first 100 bytes were in the local file before this transfer", 100},
        {"a vouched part after bytes nothing checked, continued from less", false, 400, 250, true, 1,
         Ftp::ErrorCode(L"", Ftp::kTransferComplete), false, "Received, but not proven: the first 100 bytes", 100},
        {"a vouched part after bytes nothing checked, fetched from the first byte", false, 400, 0, true, 1,
         Ftp::ErrorCode(L"", Ftp::kTransferComplete), true, "", 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Ftp::CCopyProof proof;
        if (c.vouched != 0) proof.VouchForDownloadedPart(L"/l/a", L"/r/a", Ftp::SDownloadedPart{c.vouched, c.vouchedUnchecked});
        proof.StartCall();
        if (c.writes) {
            proof.BeginWriting(c.upload, L"/l/a", L"/r/a", c.start, false);
            proof.Advance(1000);
        }
        if (c.measured >= 0) proof.Measured(c.measured == 1, false);
        proof.EndCall(Ftp::IsErrorCodeSuccess(c.outcome) || c.outcome.code == Ftp::kTransferComplete);
        EXPECT_EQ(proof.IsLastCallProven(), c.proven);
        const Ftp::ErrorCode said = proof.ExplainUnproven(c.outcome);
        EXPECT_EQ(said.code, c.outcome.code);
        if (c.proven) {
            EXPECT_EQ(said.text, c.outcome.text);
            EXPECT_EQ(proof.GetDownloadedPart(L"/l/a", L"/r/a").extent, c.upload ? 0u : 1000u);
            EXPECT_EQ(proof.GetDownloadedPart(L"/l/a", L"/r/a").unchecked, 0u);
        } else {
            EXPECT_EQ(said.text.ToUtf8().rfind(c.said, 0), 0u) << said.text.ToUtf8();
        }
    }
}

// One client's download that began on bytes nothing checked, cut and continued where it had
// written (a repeat after a lost connection, or a pause and a resume that vouches for the part):
// the bytes nothing checked stay those that were there before, and the part is never proven.
TEST(CopyProof, AContinuedPartNamesTheBytesThatWereThereBeforeNotItsOwn)
{
    for (const bool vouchedByANewClient : {false, true}) {
        SCOPED_TRACE(vouchedByANewClient ? "a new client, the part vouched for" : "the same client");
        Ftp::CCopyProof first;
        first.StartCall();
        first.BeginWriting(false, L"/l/a", L"/r/a", 5000, false);
        first.Advance(12000);
        first.EndCall(false);
        const Ftp::SDownloadedPart part = first.GetDownloadedPart(L"/l/a", L"/r/a");
        EXPECT_EQ(part.extent, 12000u);
        EXPECT_EQ(part.unchecked, 5000u);
        Ftp::CCopyProof second;
        Ftp::CCopyProof& proof = vouchedByANewClient ? second : first;
        if (vouchedByANewClient) second.VouchForDownloadedPart(L"/l/a", L"/r/a", part);
        proof.StartCall();
        proof.BeginWriting(false, L"/l/a", L"/r/a", 12000, false);
        proof.Advance(20000);
        proof.EndCall(true);
        EXPECT_FALSE(proof.IsLastCallProven());
        const std::string said = proof.ExplainUnproven(Ftp::ErrorCode()).text.ToUtf8();
        EXPECT_EQ(said.rfind("Received, but not proven: the first 5000 bytes were in the local file", 0), 0u) << said;
    }
}

}  // namespace
