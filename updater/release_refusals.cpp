// Refused releases: the persisted records and the lookup of an offer.
#include "updater/release_refusals.h"

#include "base/logger.h"
#include "base/path_utils.h"

void CRefusedRelease::Serialize(plib::CXmlArchive& archive)
{
    archive.Serialize(plib::TString(L"Program"), Program);
    archive.Serialize(plib::TString(L"Version"), Version);
    archive.Serialize(plib::TString(L"Link"), Link);
    archive.Serialize(plib::TString(L"Reason"), Reason);
    archive.Serialize(plib::TString(L"Key"), KeyId);
}

const plib::TString& CRefusedRelease::GetName() const
{
    m_Name = MakeName(Program, KeyId);
    return m_Name;
}

plib::TString CRefusedRelease::MakeName(const plib::TString& program, const plib::TString& keyId)
{
    // A key id is hexadecimal: a line end never stands in it nor in a program's name from a file.
    return program + L"\n" + keyId;
}

plib::TString CRefusedRelease::GetPersistedFilePath()
{
    return plib::GetParentPath(GetUpdaterConfigPath()) + plib::TString(L"RefusedReleases.xml");
}

bool IsRememberedRefusal(ReleaseCheck check)
{
    // Only a signature file that reads as one speaks for the release. A missing or unreadable
    // one, or installer bytes other than the signed ones, may be one bad answer of the network
    // (a captive portal's page, a mirror not yet complete, a broken transfer).
    switch (check) {
    case ReleaseCheck::NotTheMakers:
    case ReleaseCheck::OtherProgram:
    case ReleaseCheck::OtherVersion:
        return true;
    case ReleaseCheck::NoSignature:
    case ReleaseCheck::Unreadable:
    case ReleaseCheck::OtherInstaller:
    case ReleaseCheck::LargerThanSigned:
    case ReleaseCheck::Accepted:
    case ReleaseCheck::NoKey:
        return false;
    }
    return false;
}

plib::TString FindReleaseRefusal(const CUpdateInfo& update, const plib::TString& keyId)
{
    if (update.Link.IsEmpty() || keyId.IsEmpty()) return plib::TString();
    for (const CRefusedRelease& refused : CRefusedRelease::LoadAll()) {
        if (refused.Program == update.RegisteredName && refused.KeyId == keyId && refused.Link == update.Link
            && plib::CVersionInfo::FromString(refused.Version) == update.AvailableVersion)
            return refused.Reason;
    }
    return plib::TString();
}

bool KeepReleaseRefusal(const CUpdateInfo& update, ReleaseCheck check, const plib::TString& keyId)
{
    if (keyId.IsEmpty()) return false;
    CRefusedRelease refused;
    refused.Program = update.RegisteredName;
    refused.Version = update.AvailableVersion.ToString();
    refused.Link = update.Link;
    refused.Reason = GetReleaseCheckText(check);
    refused.KeyId = keyId;
    if (refused.Save()) return true;
    GetApplicationLogger()->Write(plib::LogError, L"Could not remember the refused update of " + update.RegisteredName + L" in "
                                                      + CRefusedRelease::GetPersistedFilePath());
    return false;
}

void ForgetReleaseRefusal(const plib::TString& program, const plib::TString& keyId)
{
    const plib::TString name = CRefusedRelease::MakeName(program, keyId);
    for (const CRefusedRelease& refused : CRefusedRelease::LoadAll()) {
        if (refused.GetName() == name) {
            CRefusedRelease::Remove(name);
            return;
        }
    }
}
