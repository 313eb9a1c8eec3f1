// The record of what a client's transfers prove about their targets.
#include "transfer/copy_proof.h"

#include <algorithm>

namespace Ftp {

// Clears only the per-call flags; the copy's direction, paths, m_ProvenExtent and m_Unchecked
// stay, so that BeginWriting in this call can see how far an earlier call of the same copy got.
void CCopyProof::StartCall()
{
    m_Began = false;
    m_Start = 0;
    m_Writing = false;
    m_Measured = false;
    m_LastCallProven = false;
}

void CCopyProof::BeginWriting(bool upload, const plib::TString& localPath, const plib::TString& remotePath,
                              std::uint64_t start, bool checked)
{
    const bool sameCopy = m_Upload == upload && m_LocalPath == localPath && m_RemotePath == remotePath;
    // This client's own earlier bytes of the same copy count as transferred.
    // A part the client went on from keeps the first bytes nothing checked that it had: the bytes
    // it wrote after them are its own, not bytes that were there before.
    const bool continuesOwnPart = sameCopy && start <= m_ProvenExtent;
    // Counts the first bytes nothing checked. Example: a download written from 0 reaches 500 and
    // the connection drops; the repeat starts at 500 on the same copy, 500 <= m_ProvenExtent, so
    // unchecked = min(0, 500) = 0 and the call counts as writing. A start of 300 on a file this
    // client never wrote leaves all 300 unchecked.
    std::uint64_t unchecked = start;
    if (start == 0 || checked)
        unchecked = 0;
    else if (continuesOwnPart)
        unchecked = std::min(m_Unchecked, start);
    m_Upload = upload;
    m_LocalPath = localPath;
    m_RemotePath = remotePath;
    m_Unchecked = unchecked;
    // Writing means the target is proven from its first byte, which holds only when no leading
    // byte is unchecked.
    m_Writing = unchecked == 0;
    // The proven extent starts again at `start`; Advance moves it forward as the call makes
    // progress.
    m_ProvenExtent = start;
    m_Began = true;
    m_Start = start;
    m_Measured = false;
}

void CCopyProof::Advance(std::uint64_t done)
{
    // Progress reported before BeginWriting is ignored. The max keeps the extent from shrinking
    // when a lower value arrives.
    if (m_Began) m_ProvenExtent = std::max(m_ProvenExtent, done);
}

void CCopyProof::Measured(bool lengthMatched, bool checksumMatched)
{
    m_Measured = true;
    m_LengthMatched = lengthMatched;
    m_ChecksumMatched = checksumMatched;
}

void CCopyProof::StoreUnanswered(const plib::TString& localPath, const plib::TString& remotePath)
{
    m_StoreUnanswered = true;
    m_UnansweredLocalPath = localPath;
    m_UnansweredRemotePath = remotePath;
}

bool CCopyProof::IsStoreUnanswered(const plib::TString& localPath, const plib::TString& remotePath) const
{
    return m_StoreUnanswered && localPath == m_UnansweredLocalPath && remotePath == m_UnansweredRemotePath;
}

void CCopyProof::EndCall(bool complete)
{
    // A measured call needs a whole-target checksum match, or a length match on a target written
    // from a proven start. For example, an upload from byte 0 whose measured length differs and
    // that has no checksum is not proven. An unmeasured call relies on m_Writing alone.
    const bool proven = m_Measured ? (m_Writing && m_LengthMatched) || m_ChecksumMatched : m_Writing;
    const bool doubted = m_Upload && IsStoreUnanswered(m_LocalPath, m_RemotePath);
    m_LastCallProven = complete && proven && !doubted;
    m_LastUpload = m_Upload;
    m_LastBegan = m_Began;
    // Unchecked bytes are only reported for a call that began writing from a start it could not
    // prove.
    m_LastUnchecked = m_Began && !m_Writing ? m_Unchecked : 0;
    m_LastUnmeasured = m_Measured && !m_LengthMatched && !m_ChecksumMatched;
    // Direction, paths and extent stay after the call, for GetDownloadedPart and for the next
    // BeginWriting.
    m_Began = false;
    m_Writing = false;
    m_Measured = false;
}

ErrorCode CCopyProof::ExplainUnproven(const ErrorCode& outcome) const
{
    if (m_LastCallProven || (outcome.code != kComplete && outcome.code != kTransferComplete) || IsComposedText(outcome))
        return outcome;
    const int code = outcome.code;
    // Tries the unchecked leading bytes first, then a measure that matched nothing. Any remaining
    // case, such as a call that never began writing, gets the last sentence.
    if (m_LastUnchecked != 0) {
        return m_LastUpload ? ComposedResult(L"Sent, but not proven: the first %d bytes were on the server before this "
                                             L"transfer, and nothing checked them against the local file",
                                             code, m_LastUnchecked)
                            : ComposedResult(L"Received, but not proven: the first %d bytes were in the local file before "
                                             L"this transfer, and nothing checked them against the server's file",
                                             code, m_LastUnchecked);
    }
    if (m_LastBegan && m_LastUnmeasured) {
        return m_LastUpload ? ComposedResult(L"Sent, but not proven: neither the server's size of the file nor a "
                                             L"checksum could measure what it stored",
                                             code)
                            : ComposedResult(L"Received, but not proven: neither the server's size of the file nor a "
                                             L"checksum could measure the copy",
                                             code);
    }
    return m_LastUpload ? ComposedResult(L"Sent, but not proven: no byte was sent, and nothing checked the server's file "
                                         L"against the local file",
                                         code)
                        : ComposedResult(L"Received, but not proven: no byte was received, and nothing checked the local "
                                         L"file against the server's file",
                                         code);
}

void CCopyProof::VouchForDownloadedPart(const plib::TString& localPath, const plib::TString& remotePath,
                                        const SDownloadedPart& part)
{
    // Records the part as if this client had written it as a download. Unchecked is clamped to the
    // extent: {extent 100, unchecked 250} is stored as 100 and 100.
    m_Upload = false;
    m_LocalPath = localPath;
    m_RemotePath = remotePath;
    m_ProvenExtent = part.extent;
    m_Unchecked = std::min(part.unchecked, part.extent);
}

SDownloadedPart CCopyProof::GetDownloadedPart(const plib::TString& localPath, const plib::TString& remotePath) const
{
    const bool sameCopy = !m_Upload && m_LocalPath == localPath && m_RemotePath == remotePath;
    // Only the last recorded copy counts, and it has to be a download of exactly this pair of
    // paths.
    if (!sameCopy)
        return SDownloadedPart();
    return SDownloadedPart{m_ProvenExtent, m_Unchecked};
}

}  // namespace Ftp
