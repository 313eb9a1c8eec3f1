// Drag data and clipboard carriers of the file panes.
//
// The panes speak of clipboard formats by number: the standard text formats, the file list and
// the private upload-info format, a registered format (a number above 18). On this platform each
// travels as a MIME type of QMimeData:
//
//   kUploadInfoFormat  "application/x-corvane-uploadinfo"  the 4-byte little-endian count, then the
//                                                          upload-info block (panes/upload_info.h)
//   CF_HDROP           "text/uri-list"                     other programs' files: file: URLs, one a line
//   CF_TEXT            "text/plain"                        bare
//   CF_UNICODETEXT     "text/plain"                        bare
//
// Data that a pane puts on the clipboard or into a drag also carries "application/x-corvane-owner":
// a token of this process and the pane's identifier, so that the pane recognises its own data
// (QClipboard::ownsClipboard answers false on some platforms, offscreen among them).
//
// GUI thread for everything that touches QMimeData; the byte functions are pure.
#pragma once

#include "base/tstring.h"
#include "platform/win_types.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

class QMimeData;

// Standard clipboard formats by their numbers.
constexpr UINT CF_TEXT = 1;
constexpr UINT CF_UNICODETEXT = 13;
constexpr UINT CF_HDROP = 15;
// The private format of the upload-info block (a registered format, so written with its count).
constexpr UINT kUploadInfoFormat = 0xC0C5;

extern const char* const kUploadInfoMimeType;   // "application/x-corvane-uploadinfo"
extern const char* const kUriListMimeType;      // "text/uri-list"
extern const char* const kOwnerMimeType;        // "application/x-corvane-owner"

// The MIME type that carries a format; empty for a format without one.
QString MimeTypeOfFormat(UINT format);

// The carrier's bytes of `size` bytes of data: a format above 18 gets the 4-byte little-endian
// count in front, the standard formats are written bare.
QByteArray PutDataOnSource(UINT format, const char* data, std::size_t size);

// The readable part of a carrier's bytes by the format's size rule:
//   CF_TEXT          the bytes up to the first 0 byte, and a 0 (the carrier needs none)
//   CF_UNICODETEXT   the same in UTF-16 units
//   CF_HDROP         the whole uri-list
//   above 18         the count at the start, then that many bytes (a count beyond the carrier fails)
// False for any other format, and for a carrier too short for its count.
bool ReadGlobalMemoryBlock(UINT format, const QByteArray& carrier, QByteArray& block);

// The format of `data` the panes take, the private one first, then a uri-list, with its block read
// by the size rules; 0 when it holds neither or the block cannot be read.
UINT GetDropFormat(const QMimeData* data, QByteArray& block);

// The entries and the source pane's identifier of a block (identifier 0 when there is none):
//   kUploadInfoFormat  ReadUploadInfoBlock
//   CF_HDROP           every line a file: URL of this machine (empty host or "localhost") whose
//                      path exists (plib::GetFindData); the record names the full path. A URL of
//                      another scheme or host, a relative or unreadable path or one that is missing
//                      refuses the whole list. Lines starting with '#' are comments.
// False (nothing read) for a refused block and any other format.
bool GetFilesFromClipboard(UINT format, const char* data, std::size_t size, std::vector<WIN32_FIND_DATAW>& entries,
                           std::int64_t& id);

// The local path of one file: URL: a host that is empty, "localhost" or (with `ownHost`) this
// machine's name; the path's bytes percent-decoded (a name that is not UTF-8 survives). False for
// any other URL, a relative path or one holding an encoded 0.
bool LocalPathOfFileUrl(const QByteArray& url, plib::TString& path, bool ownHost = false);

// A uri-list of local paths (file:// URLs, each byte of a name that needs it percent-encoded, lines
// ended by CRLF).
QByteArray MakeUriList(const std::vector<plib::TString>& paths);

// This process's token: random, made once. Any thread.
const QByteArray& GetProcessClipboardToken();
// Marks `data` as put there by pane `paneId` of this process.
void PutOwnerToken(QMimeData& data, std::int64_t paneId);
// The pane identifier of `data`'s owner mark when the mark is this process's; none otherwise.
std::optional<std::int64_t> ReadOwnerPaneId(const QMimeData* data);
