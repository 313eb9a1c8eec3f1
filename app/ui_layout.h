// The UI layout file, "UILayout.xml" in the data folder: the local pane's state and the transfers
// window's section (its columns and the queued transfers), kept from one run to the next.
// Connection panes are not saved; the docking bars' state lives in the registry store.
//
// The file is the streaming XML format (base/fast_xml_archive.h), UTF-16 with its byte-order mark:
//   <Root>                   any top element name is read
//     <LocalBrowser>         ControlID, CurrentPath, Server (the server record), Grid
//     <Transfers>            Grid, then one Transfer per queued transfer (the transfers window's)
// The reader looks for each element only forwards among its siblings.
//
// The file holds server records with their password element, so it is the user's own (0600).
//
// Threads: GUI thread (the transfers window reads its records on its loader thread afterwards).
#pragma once

#include "base/fast_xml_archive.h"
#include "base/tstring.h"

#include <functional>
#include <string>

class CFileBrowserDialog;
class CMainFrame;

// The file's name in the data folder.
inline constexpr const wchar_t* kUiLayoutFileName = L"UILayout.xml";
// The data folder followed by kUiLayoutFileName.
plib::TString GetUiLayoutPath();

// Puts the file's bytes at the path; true when they are all there. The default is
// WriteFileAtomically with mode 0600: on failure the old file stays as it was.
using UiLayoutWriter = std::function<bool(const plib::TString& path, const std::string& bytes)>;

// Reads the file into the main window's local pane and hands the transfers window its section
// (the window's loader then reads the records). False when the file cannot be opened (nothing is
// restored); true otherwise, whatever it held.
bool LoadUiLayout(const plib::TString& path, CMainFrame& frame);

// Writes the layout, with `rootName` as the top element, into memory and then through `writer`.
// True when every byte was written; false leaves the old file as it was.
bool SaveUiLayout(CMainFrame& frame, const plib::TString& path, const plib::TString& rootName,
                  const UiLayoutWriter& writer = UiLayoutWriter());

// The top element `rootName` ("*" when reading: any) with "LocalBrowser" and "Transfers".
void SerializeUiLayout(plib::CFastXmlArchive& archive, const plib::TString& rootName, CMainFrame& frame);

// The content of "LocalBrowser" for a pane, both directions. Reading takes "CurrentPath" only into
// a pane without a folder of its own (none yet, or made without a start folder), then sends the
// pane to its current folder.
void SerializeFileBrowserLayout(plib::CFastXmlArchive& archive, CFileBrowserDialog& pane);
