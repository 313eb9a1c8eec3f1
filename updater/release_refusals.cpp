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

plib::TString FindReleaseRefusal(const CUpdateInfo& update)
{
    if (update.Link.IsEmpty()) return plib::TString();
    for (const CRefusedRelease& refused : CRefusedRelease::LoadAll()) {
        if (refused.Program == update.RegisteredName && refused.Link == update.Link
            && plib::CVersionInfo::FromString(refused.Version) == update.AvailableVersion)
            return refused.Reason;
    }
    return plib::TString();
}

bool KeepReleaseRefusal(const CUpdateInfo& update, ReleaseCheck check)
{
    CRefusedRelease refused;
    refused.Program = update.RegisteredName;
    refused.Version = update.AvailableVersion.ToString();
    refused.Link = update.Link;
    refused.Reason = GetReleaseCheckText(check);
    if (refused.Save()) return true;
    GetApplicationLogger()->Write(plib::LogError, L"Could not remember the refused update of " + update.RegisteredName + L" in "
                                                      + CRefusedRelease::GetPersistedFilePath());
    return false;
}

void ForgetReleaseRefusal(const plib::TString& program)
{
    for (const CRefusedRelease& refused : CRefusedRelease::LoadAll()) {
        if (refused.Program == program) {
            CRefusedRelease::Remove(program);
            return;
        }
    }
}
