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

namespace Ftp {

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

private:
    bool m_Upload = false;
    plib::TString m_LocalPath, m_RemotePath;
    std::uint64_t m_ProvenExtent = 0;
    bool m_Writing = false;        // the running call writes a target proven from its first byte
    bool m_Measured = false;       // the running call's target was measured (Measured)
    bool m_LengthMatched = false;
    bool m_ChecksumMatched = false;
    bool m_LastCallProven = false;
    bool m_StoreUnanswered = false;  // StoreUnanswered named this upload
    plib::TString m_UnansweredLocalPath, m_UnansweredRemotePath;
};

}  // namespace Ftp
