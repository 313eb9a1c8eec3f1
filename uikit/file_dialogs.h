// The program's file and folder dialogs, with the test answer provider asked first.
//
// Filters keep the framework's form: pairs of a description and its patterns, every part ended by
// "|" and the list by one more ("Text Files (*.txt)|*.txt|All files (*.*)|*.*||"); several
// patterns of one pair are separated by ";". The pure functions below turn such a filter into Qt's
// name filters and give the extension that a chosen filter completes a name with.
//
// Under the test answer provider (base/test_answers.h) the dialogs show nothing:
//   kind "folder"  matched on the title; the answer is the chosen folder, empty for cancel.
//   kind "file"    matched on the dialog's title ("Save As" or "Open") and on the filter text; the
//                  answer is the chosen path, optionally followed by "," and the number of the
//                  chosen filter counted from 1 (1 when absent): "file|Text Files=/tmp/report,2".
//                  An empty answer cancels. The path is completed from the filter as if typed.
// An unanswered question answers as a cancelled dialog.
//
// Threads: GUI thread only (they run modal dialogs).
#pragma once

#include "base/tstring.h"
#include "platform/win_types.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <vector>

// The flags of ShowFileDialog: the framework's file-dialog flag values it understands. The dialog
// always confirms before replacing a file, hides the read-only box, leaves the current folder
// alone and is resizable; a caller adds what it needs.
constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
constexpr DWORD OFN_NOCHANGEDIR = 0x00000008;
constexpr DWORD OFN_ALLOWMULTISELECT = 0x00000200;   // an open dialog choosing several files
constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;      // an open dialog choosing one existing file
constexpr DWORD OFN_ENABLESIZING = 0x00800000;

// The folder dialog: directories only, starting at `startFolder` (the home folder when it is
// empty); the title is shown as the window title, line breaks as blanks. The chosen folder's path,
// empty when cancelled.
plib::TString BrowseForFolder(QWidget* owner, const plib::TString& title, const plib::TString& startFolder);

// The file dialog, a save dialog unless the flags ask for an open one. The chosen paths, each
// without an extension completed by the chosen filter's (GetFilterDefaultExtension); empty when
// cancelled. The dialog itself also completes the name before it asks whether to replace an
// existing file, so the question concerns the file that will be written.
std::vector<plib::TString> ShowFileDialog(const plib::TString& filter, DWORD flags, QWidget* parent);

// Qt's name filters for a filter: one per pair, "description (patterns)", the patterns separated
// by blanks and "*.*" written "*" (every name, as the framework means it). The dialog hides the
// pattern part, so the description shows as written.
QStringList ConvertFileFilterToQt(const plib::TString& filter);

// The default extension of the filter's pair `filterIndex` (from 1): the text after the first "."
// of its patterns; none when that text holds a "*", when the pattern has no ".", or when there
// is no such pair.
plib::TString GetFilterDefaultExtension(const plib::TString& filter, int filterIndex);

// The path with "." and the filter's default extension appended when its file name has no
// extension (a name ending in "." counts as having one) and the filter gives one; else unchanged.
plib::TString CompleteFileNameFromFilter(const plib::TString& path, const plib::TString& filter, int filterIndex);
