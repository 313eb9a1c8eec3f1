// The record of what a client's transfers prove about their targets.
#include "transfer/copy_proof.h"

#include <algorithm>

namespace Ftp {

void CCopyProof::StartCall()
{
    m_Writing = false;
    m_Measured = false;
    m_LastCallProven = false;
}

void CCopyProof::BeginWriting(bool upload, const plib::TString& localPath, const plib::TString& remotePath,
                              std::uint64_t start, bool checked)
{
    const bool sameCopy = m_Upload == upload && m_LocalPath == localPath && m_RemotePath == remotePath;
    // This client's own earlier bytes of the same copy count as transferred.
    const bool continuesOwnPart = sameCopy && start <= m_ProvenExtent;
    m_Upload = upload;
    m_LocalPath = localPath;
    m_RemotePath = remotePath;
    m_Writing = start == 0 || checked || continuesOwnPart;
    m_ProvenExtent = m_Writing ? start : 0;
    m_Measured = false;
}

void CCopyProof::Advance(std::uint64_t done)
{
    if (m_Writing) m_ProvenExtent = std::max(m_ProvenExtent, done);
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
    const bool proven = m_Measured ? (m_Writing && m_LengthMatched) || m_ChecksumMatched : m_Writing;
    const bool doubted = m_Upload && IsStoreUnanswered(m_LocalPath, m_RemotePath);
    m_LastCallProven = complete && proven && !doubted;
    m_Writing = false;
    m_Measured = false;
}

}  // namespace Ftp
