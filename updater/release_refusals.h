// Releases the updater refused, remembered across runs: for each registered program, the last offer
// (version and installer link) whose release was refused for what its signature file states - a
// statement signed with another key, or one the maker signed for another program or version. The
// check marks that same offer as refused instead of offering it again (a silent start then shows
// no window for it); an offer of another version or another link is a new offer. A refusal that may
// come from one bad answer of the network is not remembered: a missing or unreadable signature
// file (a captive portal's page), an installer whose bytes or size are not the signed ones; nor one
// that says nothing about the release (the updater has no key, a download failed).
//
// The records are a persisted collection (base/persisted_collection.h) in "RefusedReleases.xml"
// beside the registration file, rewritten atomically at every change; one record per program, so
// a later refusal replaces the earlier one. A release of the program that passes every check
// removes its record.
//
// Threads: any; the collection's own locks serialise changes.
#pragma once

#include "base/persisted_collection.h"
#include "base/tstring.h"
#include "updater/update_check.h"
#include "updater/update_signature.h"

struct CRefusedRelease : public CBasePersistedObject<CRefusedRelease> {
    plib::TString Program;  // the program's registered name, the key
    plib::TString Version;  // the refused offer's version, major.minor.build.revision
    plib::TString Link;     // the refused offer's installer link
    plib::TString Reason;   // why, one of GetReleaseCheckText's sentences (English)

    const plib::TString& GetName() const { return Program; }
    // "Program", "Version", "Link", "Reason", one text value each, both directions.
    void Serialize(plib::CXmlArchive& archive);
    // The folder of the registration file (GetUpdaterConfigPath) + "RefusedReleases.xml".
    static plib::TString GetPersistedFilePath();
};

// True for the refusals that are remembered (see above).
bool IsRememberedRefusal(ReleaseCheck check);

// The reason the offer in `update` (its RegisteredName, AvailableVersion and Link) was refused
// before; empty when this very offer was not.
plib::TString FindReleaseRefusal(const CUpdateInfo& update);

// Remembers that the offer in `update` was refused for `check` (a remembered refusal), in place of
// an earlier refusal of the same program. False when the file could not be written (logged).
bool KeepReleaseRefusal(const CUpdateInfo& update, ReleaseCheck check);

// Forgets the program's refusal, if it has one.
void ForgetReleaseRefusal(const plib::TString& program);
