// The logging options: whether every watched connection writes a log file of its own, and the
// folder of all log files (the application log "CorvaneClient.log" and the connection logs).
// Stored in "LoggingOptions.xml" directly in the data folder:
//
//   <Root>                         any top element is read; saving always writes "Root"
//     <Enabled>1</Enabled>         "1" or "0"; an empty element reads as false
//     <LogDirectory>...</LogDirectory>
//   </Root>
//
// There is no cached copy: every user loads the file afresh, so a change saved by the Logging page
// holds for the next connection. Load and the path rule may run on any thread and take no lock.
#pragma once

#include "base/tstring.h"
#include "base/xml_archive.h"

struct LoggingOptions {
    // Enabled true; LogDirectory the data folder + "Logs/".
    LoggingOptions();

    bool Enabled;
    plib::TString LogDirectory;
};

// The file's name, directly in the data folder.
inline constexpr const wchar_t* kLoggingOptionsFileName = L"LoggingOptions.xml";

// Both directions, in the order "Enabled", "LogDirectory". A reading archive leaves a value whose
// element is missing as it was.
void SerializeLoggingOptions(plib::CXmlArchive& archive, LoggingOptions& options);

// The defaults, overlaid with every value found in the file. Never fails: a missing, unreadable or
// malformed file gives the defaults.
LoggingOptions LoadLoggingOptions();

// Writes the file atomically (a new document with the top element "Root"). True when it was
// written; on false the old file is untouched and the thread's last error says why.
bool SaveLoggingOptions(const LoggingOptions& options);

// "CorvaneClient-" + text, then each of ':' '*' '/' '\' '>' replaced by '-' and last every "--" by
// '-', each replacement a single left-to-right pass without overlaps ("a---b" keeps two dashes).
// Other characters are kept.
plib::TString MakeConnectionLogName(const plib::TString& text);

// The log file of a connection shown with `text`: with logging enabled, the name + "-" + the tick
// count (GetTickCount, decimal) + ".log" joined to LogDirectory as a path (CombinePath), whether or
// not the folder ends in '/'; with logging disabled "/dev/null". Loads the options afresh.
plib::TString GetConnectionLogPath(const plib::TString& text);
