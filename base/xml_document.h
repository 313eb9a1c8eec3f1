// XML documents held in memory (pugixml), the node reference that callers walk them with, and the
// position (a node plus per-level name counters) from which the document archive reads and writes.
//
// Selection paths are written as the settings code has always written them: XPath 1.0 location
// paths in which a numeric predicate counts from 0 ("Item[0]" is the first Item child,
// "//channel[0]/title" the title of the first channel). They are turned into standard XPath
// (positions from 1) before they reach pugixml.
#pragma once

#include "base/tstring.h"

#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace plib {

// A reference to one node of a document. Copies share the document, which a node keeps alive.
// Every failed look-up gives an invalid node; every operation on an invalid node is harmless.
class CXmlNode {
public:
    CXmlNode() = default;
    CXmlNode(std::shared_ptr<pugi::xml_document> document, pugi::xml_node node);

    // True when the node belongs to a document and refers to a node of it.
    bool IsValid() const;

    // The node's text content: all text below it, in document order. Empty for an invalid node.
    TString GetText() const;
    // Replaces everything below the node by one text. Does nothing on an invalid node.
    void SetText(const TString& text);
    // The element name; empty for an invalid node or a node without a name.
    TString GetName() const;

    // The parent node (the document itself above the document element); invalid at the top.
    CXmlNode GetParent() const;
    // The first node that matches the selection path, relative to this node; invalid when none
    // matches or the path is not a valid path.
    CXmlNode SelectNode(const TString& path) const;
    // All element nodes that match the selection path, in document order.
    std::vector<CXmlNode> SelectNodes(const TString& path) const;

    // For the path "." sets this node's own text (when one is given) and returns this node; for any
    // other path returns AppendElement(path, text). On an invalid node returns it and does nothing.
    CXmlNode SetChildText(const TString& path, const std::optional<TString>& text = std::nullopt);
    // Strips each leading "../" (moving to the parent each time), appends a new element named by the
    // rest of the path as the last child (of the document itself when there is no node yet), sets its
    // text when one is given, and returns it. It never reuses an existing element. Invalid when the
    // name is not a valid element name or there is no document.
    CXmlNode AppendElement(const TString& path, const std::optional<TString>& text = std::nullopt);

    const std::shared_ptr<pugi::xml_document>& GetDocument() const { return m_Document; }
    pugi::xml_node GetPugiNode() const { return m_Node; }

private:
    std::shared_ptr<pugi::xml_document> m_Document;
    pugi::xml_node m_Node;
};

// An XML document in memory. Built, filled or read, saved and destroyed within one operation.
class CXmlDocument {
public:
    // An empty source gives an empty document; a source that holds "<" anywhere is XML text
    // (LoadXml); any other source is a file path (LoadFile). A file that is missing or does not parse
    // leaves the document empty; the failure is kept for GetParseErrorText and reported to the
    // application log (level 1 for a missing file, level 2 for a file that does not parse).
    explicit CXmlDocument(const TString& source = TString());
    virtual ~CXmlDocument();

    CXmlDocument(const CXmlDocument&) = delete;
    CXmlDocument& operator=(const CXmlDocument&) = delete;

    // Loads the file; true when it parsed. On failure the document is empty. Only a regular file
    // (or a link to one) is opened: anything else fails at once with "Not a regular file".
    bool LoadFile(const TString& path);
    // LoadFile, and on failure the constructor's report to the application log.
    bool LoadFileAndReport(const TString& path);
    // Loads XML text (characters 1 to 4 are read as blanks); true when it parsed. On failure the
    // document is empty.
    bool LoadXml(const TString& text);

    // The parse error code of the last load (0 when it succeeded or nothing was loaded).
    int GetParseErrorCode() const { return m_ParseErrorCode; }
    // "ErrNo(" + code + "): " + reason, or empty text when the last load succeeded.
    TString GetParseErrorText() const;

    // Writes the document to the path as UTF-8 without a declaration, indented. The file is replaced
    // atomically: the text goes to a temporary file in the same folder, which is then renamed over
    // the path, so a crash or a full disk never leaves a half-written file. Permissions: those of
    // the file being replaced; for a new file `newFileMode` (default: 0666 less the umask). A file
    // at the path that cannot be read is not written over (MayWriteOver); one that holds something
    // but does not parse is kept aside first (KeepBrokenCopy, path + ".broken"); when no copy can
    // be kept, nothing is written.
    // False on failure, with the thread's last error set from errno; the old file is then untouched.
    bool Save(const TString& path, unsigned newFileMode = 0) const;
    // The document as the text that Save writes.
    std::string ToUtf8Text() const;

    // The document element; invalid when the document is empty.
    CXmlNode GetRootNode() const;
    // Creates the document element with this name and returns it (called once, on a new document).
    CXmlNode GetOrCreateNode(const TString& name);
    // The first node that matches the selection path, searched from the document.
    CXmlNode SelectNode(const TString& path) const;

private:
    bool FinishLoad(const pugi::xml_parse_result& result);

    std::shared_ptr<pugi::xml_document> m_Document;
    int m_ParseErrorCode = 0;
    TString m_ParseErrorReason;
};

// Turns a selection path with 0-based numeric predicates into standard XPath ("a[0]/b[2]" gives
// "a[1]/b[3]"). Text inside quotes is left alone.
std::string ToXPath(const std::string& path);

// How WriteFileAtomically chooses the mode of the file it writes.
enum class EFileModeRule {
    // The mode of the regular file it replaces; `newFileMode` for a new file, and in place of a
    // link or of anything else that is not a regular file.
    KeepOld,
    // `newFileMode` whatever stood at the path (files that hold a password: 0600).
    Exact,
};

// What WriteFileAtomically puts between the file's name and the random part of its temporary file's
// name ("UILayout.xml.corvane-write-a1B2c3"): no name a user gives a copy of the file.
inline constexpr char kAtomicWriteMarker[] = ".corvane-write-";

// Replaces the file at `path` by `size` bytes from `data`, atomically (temporary file in the same
// folder named `path` + kAtomicWriteMarker + six random letters or digits, created exclusively, flushed to disk, renamed over the path). `newFileMode` 0 means 0666
// less the umask. The mode is set on the temporary file's own descriptor (fchmod); what stood at
// the path is never changed: a link there is replaced by a regular file (its target keeps its
// content and mode), a folder there makes the write fail. A file there that cannot be read
// (MayWriteOver false) is not replaced. False on failure with errno set; nothing is left behind
// and the old file is untouched.
bool WriteFileAtomically(const TString& path, const void* data, size_t size, unsigned newFileMode = 0,
                         EFileModeRule rule = EFileModeRule::KeepOld);
// The same with the content streamed: `write` puts it into the temporary file's descriptor (from its
// start, in as many pieces as it likes) and returns false on failure, with errno set. Nothing of it is
// held in memory here, so a large file costs no copy of itself.
bool WriteFileAtomicallyWith(const TString& path, const std::function<bool(int fd)>& write, unsigned newFileMode = 0,
                             EFileModeRule rule = EFileModeRule::KeepOld);

// Whether a writer that read `path` first may replace what stands there: true when nothing is
// there (a link that leads nowhere included), when a regular file there opens for reading, and
// when it is not a regular file (a folder, FIFO or device is never opened; the stores read that as
// damage and keep it aside). False when it exists but cannot be read (any error but "no such
// file"): errno and the thread's last error say why, and the application log names the file and
// the reason at level 4, the first time this run finds it so.
bool MayWriteOver(const TString& path);

// Writes `text` to the application log at `level` the first time this run that `what` is said of
// `path` as it stands now (what stands there, not followed: its device, inode and change time, or
// nothing); a run that tries many changes of a store says each failure once, but a file that was
// replaced or changed since is said again. True when it was written now.
bool LogOncePerState(const TString& path, const std::string& what, int level, const TString& text);

// Removes what writes of WriteFileAtomically to `path` left behind when the process was killed
// during them: the regular files of this user beside `path` named as its temporary files are (the
// file's name, kAtomicWriteMarker, six letters or digits); nothing else, so neither a user's copy
// ("UILayout.xml.backup") nor the kept copy of a damaged file (".broken"). Each removal is logged (level 3). Call it only while nothing writes
// `path` (at the start, before the first write). Returns how many were removed.
size_t RemoveAtomicWriteLeftovers(const TString& path);

} // namespace plib
