// Releases the updater refused, remembered across runs: for each registered program and each key
// that refused (GetUpdateKeyId), the last offer (version and installer link) whose release was
// refused for what its signature file states - a statement signed with another key, or one the
// maker signed for another program or version. The check of an updater with that key marks that
// same offer as refused instead of offering it again (a silent start then shows no window for it);
// an offer of another version or another link is a new offer. A refusal belongs to the key that
// refused: the updater of another installation, whose key may be the very one the release was
// signed with, checks the offer for itself. A record without a key (written by an older updater)
// holds for no key. A refusal that may
// come from one bad answer of the network is not remembered: a missing or unreadable signature
// file (a captive portal's page), an installer whose bytes or size are not the signed ones; nor one
// that says nothing about the release (the updater has no key, a download failed).
//
// The records are a persisted collection (base/persisted_collection.h) in "RefusedReleases.xml"
// beside the registration file, rewritten atomically at every change; one record per program and
// key, so a later refusal replaces the earlier one of that key. A release of the program that
// passes every check under a key removes that key's record.
//
// Threads: any; the collection's own locks serialise changes.
#pragma once

#include "base/persisted_collection.h"
#include "base/tstring.h"
#include "updater/update_check.h"
#include "updater/update_signature.h"

struct CRefusedRelease : public CBasePersistedObject<CRefusedRelease> {
    plib::TString Program;  // the program's registered name
    plib::TString Version;  // the refused offer's version, major.minor.build.revision
    plib::TString Link;     // the refused offer's installer link
    plib::TString Reason;   // why, one of GetReleaseCheckText's sentences (English)
    plib::TString KeyId;    // the key that refused it (GetUpdateKeyId); empty in an older record

    // The record's name in the collection: the program and the key together (MakeName).
    const plib::TString& GetName() const;
    // "Program", "Version", "Link", "Reason", "Key", one text value each, both directions.
    void Serialize(plib::CXmlArchive& archive);
    // The name of the record of `program` and `keyId`.
    static plib::TString MakeName(const plib::TString& program, const plib::TString& keyId);
    // The folder of the registration file (GetUpdaterConfigPath) + "RefusedReleases.xml".
    static plib::TString GetPersistedFilePath();

private:
    mutable plib::TString m_Name;  // GetName's answer, made from the fields at each call
};

// True for the refusals that are remembered (see above).
bool IsRememberedRefusal(ReleaseCheck check);

// The reason the offer in `update` (its RegisteredName, AvailableVersion and Link) was refused
// before by key `keyId`; empty when this very offer was not, or `keyId` is empty.
plib::TString FindReleaseRefusal(const CUpdateInfo& update, const plib::TString& keyId);

// Remembers that the offer in `update` was refused for `check` (a remembered refusal) by key
// `keyId`, in place of an earlier refusal of the same program by that key. False when the file
// could not be written (logged), or `keyId` is empty (nothing is remembered for no key).
bool KeepReleaseRefusal(const CUpdateInfo& update, ReleaseCheck check, const plib::TString& keyId);

// Forgets the program's refusal by key `keyId`, if it has one.
void ForgetReleaseRefusal(const plib::TString& program, const plib::TString& keyId);
