// The engine's option records and extension lists.
//
// GeneralOptions and TransferOptions exist once per process, created with their defaults on first
// use; the options pages keep them in "GeneralOptions.xml" and "TransferOptions.xml" in the data
// folder. Several threads read them: take copies with ReadGeneralSettings / ReadTransferOptions
// (under the options lock) and change them with WriteGeneralSettings / WriteTransferOptions.
//
// The two extension lists (text files, and files not worth compressing on the wire) have no state in
// memory: every test loads its list afresh, defaults replaced whole by the list's file when it exists.
#pragma once

#include <cstdint>
#include <vector>

#include "base/tstring.h"
#include "base/xml_archive.h"
#include "base/xml_document.h"
#include "platform/win_types.h"

struct GeneralOptions {
    int ReconnectRetryCount = 5;             // runs of one operation by the reconnecting wrapper
    plib::TString DefaultLocalPath;          // start folder of a new connection's local pane; empty: none
    int ReloadRemoteListsInterval = -1;      // milliseconds; 0 or less: never

    template <class Archive>
    void Serialize(Archive& archive)
    {
        archive.Serialize(L"ReconnectRetryCount", ReconnectRetryCount);
        archive.Serialize(L"DefaultLocalPath", DefaultLocalPath);
        archive.Serialize(L"ReloadRemoteListsInterval", ReloadRemoteListsInterval);
    }
};

struct TransferOptions {
    std::uint32_t SimultaneousTransferLimit = 5;
    std::uint32_t SimultaneousTransferLimitPerServer = 3;
    std::uint32_t SpeedLimit = 0xFFFFFFFFu;  // 0xFFFFFFFF: no limit
    std::uint32_t SendBufferSize = 131072;

    template <class Archive>
    void Serialize(Archive& archive)
    {
        archive.Serialize(L"SimultaneousTransferLimit", SimultaneousTransferLimit);
        archive.Serialize(L"SimultaneousTransferLimitPerServer", SimultaneousTransferLimitPerServer);
        archive.Serialize(L"SpeedLimit", SpeedLimit);
        archive.Serialize(L"SendBufferSize", SendBufferSize);
    }
};

// The process's records, created with the defaults on the first call. Prefer the Read/Write
// functions below from threads other than the GUI thread.
GeneralOptions* GetGeneralSettings();
TransferOptions* GetTransferOptions();

// A consistent copy of the record, and its replacement, under the options lock. Any thread.
GeneralOptions ReadGeneralSettings();
void WriteGeneralSettings(const GeneralOptions& options);
TransferOptions ReadTransferOptions();
void WriteTransferOptions(const TransferOptions& options);

// The files of the two records in the data folder.
plib::TString GetGeneralOptionsPath();
plib::TString GetTransferOptionsPath();

// Replace the process's record by the file's content. A missing file leaves the defaults; a file
// that does not parse leaves the defaults too, with a log line at level 2 naming the file and the
// reason. Keys missing from the file keep their defaults. True when the file was read.
bool LoadGeneralSettings(const plib::TString& path = GetGeneralOptionsPath());
bool LoadTransferOptions(const plib::TString& path = GetTransferOptionsPath());
// Write the process's record to its file (atomically), with the root element "GeneralOptions" or
// "TransferOptions" (loading takes any root name, so older files written with "Root" still read).
// False when the file could not be written.
bool SaveGeneralSettings(const plib::TString& path = GetGeneralOptionsPath());
bool SaveTransferOptions(const plib::TString& path = GetTransferOptionsPath());
// The same for a given record, leaving the process's record alone: the options pages write the
// file first and put the values in force only once it was written.
bool SaveGeneralSettings(const GeneralOptions& options, const plib::TString& path = GetGeneralOptionsPath());
bool SaveTransferOptions(const TransferOptions& options, const plib::TString& path = GetTransferOptionsPath());

// ---- Extension lists (entries are extensions without their dot) ----

std::vector<plib::TString> DefaultTextFileExtensions();
std::vector<plib::TString> DefaultDoNotCompressExtensions();
plib::TString GetTextFileExtensionsPath();      // data folder + "TextFilesOptions.xml"
plib::TString GetDoNotCompressExtensionsPath(); // data folder + "DoNotFilesOptions.xml"

// The defaults, replaced whole by the file's list when the file exists (a file that does not parse
// gives an empty list).
std::vector<plib::TString> LoadTextFileExtensions();
std::vector<plib::TString> LoadDoNotCompressExtensions();

// Clears `list`, then reads the "Extension" elements directly under the document element (whatever
// its name). False when the file is missing or does not parse.
bool LoadExtensionList(const plib::TString& path, std::vector<plib::TString>& list);
// The writing side: the document element `rootName` with one "Extension" element per entry.
void BuildExtensionListDocument(plib::CXmlDocument& document, const std::vector<plib::TString>& list,
                                const plib::TString& rootName = L"Root");
void SerializeExtensionList(plib::CXmlArchive& archive, std::vector<plib::TString>& list);
// Replace the list's file as a whole (atomically); false when it could not be written.
bool SaveTextFileExtensions(const std::vector<plib::TString>& list);
bool SaveDoNotCompressExtensions(const std::vector<plib::TString>& list);

// True when the entry is a file whose extension (after the last dot, case ignored) is on the list.
// A folder never matches. The list is loaded afresh for every call.
bool IsTextFileByExtension(const WIN32_FIND_DATAW& entry);
bool IsUncompressibleByExtension(const WIN32_FIND_DATAW& entry);
