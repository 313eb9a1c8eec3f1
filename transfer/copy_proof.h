// What a client's transfers prove about their targets: the record behind
// IClient::IsLastTransferProven, which a move asks before it deletes its source.
//
// A target is proven up to an extent when each of its bytes up to there was either transferred by
// this client or matched the source's bytes by a checksum. A transfer that starts where the target
// is proven (the first byte, a checksum-matched part, or the end of what this client itself wrote of
// the same file before) and ends complete proves the whole copy. A part that nothing checked (a
// server without checksums, a file left by an earlier run) proves nothing, even when the rest of the
// file arrives.
//
// A call that measures its target once written (an FTP upload: the server's word that it stored the
// data is not enough) is proven by the measure alone: a length equal to the source's, for a target
// written from a proven start, or a checksum of the whole target equal to the source's.
//
// Kept per client: a transfer job's client lives for one run of the job, so a repeat after a lost
// connection that continues the run's own partial file is proven. Worker thread only.
#pragma once

#include <cstdint>

#include "base/tstring.h"
#include "transfer/ftp_error_code.h"

namespace Ftp {

// What a download left in its local file, from the first byte: `extent` bytes that were either
// transferred by the client (or vouched for) or lay there before and are counted in `unchecked`, the
// first bytes that nothing checked against the server's file (0: the part is proven whole).
struct SDownloadedPart
{
    std::uint64_t extent = 0;
    std::uint64_t unchecked = 0;
};

class CCopyProof
{
public:
    // A transfer call begins: nothing is proven of it yet.
    void StartCall();
    // The call writes its target from `start` on (an upload's remote file, a download's local file);
    // `checked`: a checksum matched the target's first `start` bytes with the source's.
    void BeginWriting(bool upload, const plib::TString& localPath, const plib::TString& remotePath, std::uint64_t start,
                      bool checked);
    // The target holds the source's bytes up to `done` (the call's progress).
    void Advance(std::uint64_t done);
    // The written target was measured: `lengthMatched`, it is as long as the source; `checksumMatched`,
    // its checksum of the whole equals the source's. Neither: nothing could be measured.
    void Measured(bool lengthMatched, bool checksumMatched);
    // The server did not answer a store of `localPath` to `remotePath` in time (its opening or its
    // final reply): the session left behind may still act on it after a copy sent again (a late store
    // of nothing over it), so no later call of that upload proves its copy.
    void StoreUnanswered(const plib::TString& localPath, const plib::TString& remotePath);
    // Whether StoreUnanswered named this upload: none of its copies is proven.
    bool IsStoreUnanswered(const plib::TString& localPath, const plib::TString& remotePath) const;
    // The call ends; `complete`: the target holds the whole source by the transfer's own measure.
    void EndCall(bool complete);
    // Whether the last call ended complete with its whole target proven.
    bool IsLastCallProven() const { return m_LastCallProven; }
    // The result a call that ended with `outcome` reports: `outcome` itself when the call is proven,
    // did not end complete (code 0 or 4), or already says in a sentence of ours why it proves nothing; else a
    // sentence of ours with the same code that says which part nothing checked ("Received, but not proven:
    // the first N bytes were in the local file before this transfer..."), for the row's tool tip,
    // the status history and the connection log. Call it after EndCall.
    ErrorCode ExplainUnproven(const ErrorCode& outcome) const;

    // The caller vouches that the local file's first `part.extent` bytes are its own earlier transfer
    // of `remotePath` into `localPath` (a download an earlier client of the caller wrote, whose file
    // has not changed since), after `part.unchecked` bytes that lay there before it and that nothing
    // checked: a call that continues it is proven as one that continues this client's own part
    // (where `part.unchecked` is 0), and otherwise still names only those first bytes as unchecked.
    // Call before the transfer call.
    void VouchForDownloadedPart(const plib::TString& localPath, const plib::TString& remotePath,
                                const SDownloadedPart& part);
    // How far the local file of this client's last download of `remotePath` into `localPath` holds
    // bytes this client transferred (or that were vouched for), from the first byte, and how many of
    // the first bytes nothing checked; nothing (extent 0) when the last call was another copy.
    SDownloadedPart GetDownloadedPart(const plib::TString& localPath, const plib::TString& remotePath) const;

private:
    bool m_Upload = false;
    plib::TString m_LocalPath, m_RemotePath;
    // How far the target holds this client's bytes (or vouched ones), after the first m_Unchecked
    // bytes that lay there before and that nothing checked (0: proven from the first byte).
    std::uint64_t m_ProvenExtent = 0;
    std::uint64_t m_Unchecked = 0;
    bool m_Writing = false;        // the running call writes a target proven from its first byte
    bool m_Measured = false;       // the running call's target was measured (Measured)
    bool m_LengthMatched = false;
    bool m_ChecksumMatched = false;
    bool m_LastCallProven = false;
    // What the last call left unproven (see ExplainUnproven): whether it began writing, where, and
    // whether its target was measured with neither length nor checksum matching.
    bool m_Began = false;
    std::uint64_t m_Start = 0;
    bool m_LastBegan = false, m_LastUpload = false, m_LastUnmeasured = false;
    std::uint64_t m_LastUnchecked = 0;
    bool m_StoreUnanswered = false;  // StoreUnanswered named this upload
    plib::TString m_UnansweredLocalPath, m_UnansweredRemotePath;
};

}  // namespace Ftp
