// XML documents on pugixml: loading, saving (atomically), selection paths and node editing.
#include "base/xml_document.h"

#include "base/file_utils.h"
#include "base/logger.h"
#include "base/persisted_collection.h"
#include "platform/last_error.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plib {

namespace {

    // Parse options: entities and CDATA as usual, line ends normalised, and an element whose only
    // content is white space keeps it (a value of blanks reads back as blanks), while the indentation
    // between elements is dropped.
    constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;

    // Output: indented, no declaration (none is added to our documents), and control characters that
    // XML 1.0 cannot carry are left out, so that every written file is well formed.
    constexpr unsigned kSaveOptions
        = pugi::format_indent | pugi::format_no_declaration | pugi::format_skip_control_chars;

    // Appends the text of every text and CDATA child, descending into child elements depth first,
    // so the pieces come in document order; comments and processing instructions add nothing. For
    // <a>x<b>y</b>z</a> the result is "xyz".
    void CollectText(const pugi::xml_node& node, std::string& out)
    {
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
            if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
                out += child.value();
            } else if (child.type() == pugi::node_element) {
                CollectText(child, out);
            }
        }
    }

    // Checks only ASCII rules: the first byte must be a letter, '_' or ':', and later bytes may
    // also be digits, '-' or '.'. Any byte of 0x80 or above passes, so UTF-8 names are accepted
    // unchecked. "a-1" passes, while "1a", "a/b" and "" fail.
    bool IsValidElementName(const std::string& name)
    {
        if (name.empty()) return false;
        auto startChar = [](unsigned char c) { return c >= 0x80 || std::isalpha(c) || c == '_' || c == ':'; };
        auto nameChar
            = [&](unsigned char c) { return startChar(c) || std::isdigit(c) || c == '-' || c == '.'; };
        if (!startChar(static_cast<unsigned char>(name[0]))) return false;
        for (char c : name) {
            if (!nameChar(static_cast<unsigned char>(c))) return false;
        }
        return true;
    }

    // Gives the first node matching the converted path. A path pugixml cannot compile throws
    // xpath_exception, which becomes an invalid node here instead of reaching the caller.
    pugi::xml_node SelectFrom(const pugi::xml_node& start, const TString& path)
    {
        if (!start) return {};
        try {
            return start.select_node(ToXPath(path.ToUtf8()).c_str()).node();
        } catch (const pugi::xpath_exception&) {
            return {};
        }
    }

} // namespace

// Copies the path character by character and rewrites only bare numeric predicates. For example,
// "a[0]/b[12]" gives "a[1]/b[13]", while "a[x]", "a[1+1]" and "a['0']" come out unchanged.
std::string ToXPath(const std::string& path)
{
    std::string out;
    out.reserve(path.size() + 4);
    // 0 means the loop is outside any string literal. Otherwise it holds the opening quote, and
    // only that same character ends the literal, so the apostrophe in "it's" inside double quotes
    // does not end it.
    char quote = 0;
    for (size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (quote) {
            if (c == quote) quote = 0;
            out += c;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            out += c;
            continue;
        }
        if (c == '[') {
            size_t j = i + 1;
            while (j < path.size() && std::isdigit(static_cast<unsigned char>(path[j])))
                ++j;
            // A predicate is rewritten only when it has one to nine digits and ']' follows at
            // once. Nine digits keep stol and index + 1 within a 32-bit long: the largest is
            // 999999999 + 1.
            if (j > i + 1 && j < path.size() && path[j] == ']' && j - i - 1 <= 9) {
                long index = std::stol(path.substr(i + 1, j - i - 1));
                out += '[';
                out += std::to_string(index + 1);
                out += ']';
                // Moves i onto the ']'; the loop's ++i then continues past it, because the bracket
                // was already written.
                i = j;
                continue;
            }
        }
        out += c;
    }
    return out;
}

bool MayWriteOver(const TString& path)
{
    const std::string target = path.ToAnsi();
    struct stat info { };
    int error = 0;
    // stat follows links, so a link whose target is missing reports ENOENT and counts as nothing
    // there.
    if (::stat(target.c_str(), &info) != 0) {
        // Nothing there, or a link that leads nowhere: nothing is lost by a write.
        if (errno == ENOENT) return true;
        error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        // Not opened (a FIFO would block): the stores read this as damage and keep it aside.
        return true;
    } else {
        // The file is opened only to test read access and is closed at once; nothing is read.
        const int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        error = errno;
    }
    // errno is set before the last error so that GetErrorText in the message describes the failed
    // stat or open.
    errno = error;
    SetLastErrorFromErrno();
    // The error number is part of the key, so the same file failing with a different error is
    // logged again.
    LogOncePerState(path, "unreadable:" + std::to_string(error), 4,
                    TString(L"The file ") + path + TString(L" cannot be read (") + GetErrorText() +
                        TString(L"); it is not written over, and changes to it are not saved"));
    // Set again after logging, so the caller sees this error and not whatever the log write left
    // in errno.
    errno = error;
    SetLastErrorFromErrno();
    return false;
}

bool LogOncePerState(const TString& path, const std::string& what, int level, const TString& text)
{
    // The key is `what`, a newline and the path, plus the device, inode and change time of the
    // entry itself (lstat does not follow links). When lstat fails, the key has no such suffix.
    // Repeating a failure on an unchanged file returns false; after the file is replaced, its new
    // inode or change time makes a new key.
    const std::string target = path.ToAnsi();
    std::string state = what + '\n' + target;
    struct stat info { };
    if (::lstat(target.c_str(), &info) == 0)
        state += ':' + std::to_string(info.st_dev) + ':' + std::to_string(info.st_ino) + ':' +
                 std::to_string(info.st_ctim.tv_sec) + '.' + std::to_string(info.st_ctim.tv_nsec);
    // The set only grows during the run. The mutex guards it, and the logger is called after the
    // lock is released.
    static std::mutex lock;
    static std::set<std::string> told;
    {
        std::lock_guard<std::mutex> guard(lock);
        // insert reports false when this exact key was already logged.
        if (!told.insert(state).second)
            return false;
    }
    GetApplicationLogger()->Write(level, text);
    return true;
}

bool WriteFileAtomically(const TString& path, const void* data, size_t size, unsigned newFileMode, EFileModeRule rule)
{
    // Writes a plain buffer through the streaming writer. The loop resumes after partial writes
    // and after EINTR; any other write error returns false with errno left for the caller. A size
    // of 0 leaves an empty file.
    return WriteFileAtomicallyWith(
        path,
        [data, size](int fd) {
            const char* bytes = static_cast<const char*>(data);
            size_t written = 0;
            while (written < size) {
                ssize_t n = ::write(fd, bytes + written, size - written);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return false;
                }
                written += static_cast<size_t>(n);
            }
            return true;
        },
        newFileMode, rule);
}

bool WriteFileAtomicallyWith(const TString& path, const std::function<bool(int fd)>& write, unsigned newFileMode,
                             EFileModeRule rule)
{
    const std::string target = path.ToAnsi();
    if (target.empty()) {
        errno = ENOENT;
        return false;
    }
    if (newFileMode == 0) {
        // The umask can only be read by setting it, so it is set to 0 and restored at once. With a
        // umask of 022 the mode is 0644.
        mode_t mask = ::umask(0);
        ::umask(mask);
        newFileMode = 0666 & ~mask;
    }
    // What stands at the path now is only looked at, never changed: its mode is set on nothing but
    // the temporary file below, and a link, a folder or a device there keeps its own.
    mode_t mode = newFileMode;
    struct stat existing { };
    // lstat does not follow links, so for a link at the path S_ISREG is false and newFileMode is
    // used. An lstat error other than ENOENT fails with lstat's errno.
    if (::lstat(target.c_str(), &existing) == 0) {
        if (!MayWriteOver(path)) return false;
        // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
        if (S_ISREG(existing.st_mode) && rule == EFileModeRule::KeepOld) mode = existing.st_mode & 07777;
    } else if (errno != ENOENT) {
        return false;
    }

    // mkstemp replaces the six X characters in place and creates the file exclusively. Keeping it
    // in the target's folder keeps the later rename on one file system.
    std::string temp = target + kAtomicWriteMarker + "XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return false;

    // Closes and removes the temporary file, then restores the error, because close and unlink may
    // change errno.
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        errno = error;
        return false;
    };
    // Cleared so that a write callback returning false without setting errno is reported as EIO.
    errno = 0;
    if (!write(fd)) return fail(errno != 0 ? errno : EIO);
    // The mode is set on the temporary file before the rename, so the file appears at the path
    // already carrying its final mode.
    if (::fchmod(fd, mode) != 0) return fail(errno);
    // The content reaches the disk before the name points at it.
    if (::fsync(fd) != 0) return fail(errno);
    // Handled apart from the fail lambda, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        errno = error;
        return false;
    }
    // rename replaces whatever entry stands at the path in one step; a link there is replaced, not
    // followed.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        errno = error;
        return false;
    }
    // Make the rename itself durable; a failure here loses nothing already written.
    std::string folder = target.substr(0, target.find_last_of('/') + 1);
    // The folder is the path up to and including its last '/' ("/x" gives "/"), or "." when there
    // is no slash. Failing to open or sync it still returns true.
    int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

// ---- CXmlNode ----

CXmlNode::CXmlNode(std::shared_ptr<pugi::xml_document> document, pugi::xml_node node)
    : m_Document(std::move(document))
    , m_Node(node)
{
}

bool CXmlNode::IsValid() const
{
    // Both parts are needed: a document to keep alive and a non-null pugixml node.
    return m_Document && m_Node;
}

TString CXmlNode::GetText() const
{
    if (!IsValid()) return TString();
    std::string text;
    // A text or CDATA node gives its own value; an element or the document gives all text below
    // it.
    if (m_Node.type() == pugi::node_pcdata || m_Node.type() == pugi::node_cdata) {
        text = m_Node.value();
    } else {
        CollectText(m_Node, text);
    }
    return TString::FromUtf8(text);
}

void CXmlNode::SetText(const TString& text)
{
    if (!IsValid()) return;
    if (m_Node.type() == pugi::node_pcdata || m_Node.type() == pugi::node_cdata) {
        m_Node.set_value(text.ToUtf8().c_str());
        return;
    }
    // Removes every child, including elements and comments. A text node is added only for
    // non-empty text, so empty text leaves the element with no children.
    while (m_Node.first_child())
        m_Node.remove_child(m_Node.first_child());
    if (text.Length() > 0) m_Node.append_child(pugi::node_pcdata).set_value(text.ToUtf8().c_str());
}

TString CXmlNode::GetName() const
{
    if (!IsValid()) return TString();
    return TString::FromUtf8(m_Node.name());
}

CXmlNode CXmlNode::GetParent() const
{
    if (!IsValid()) return *this;
    // Above the document node pugixml's parent is null, which gives an invalid node.
    return CXmlNode(m_Document, m_Node.parent());
}

CXmlNode CXmlNode::SelectNode(const TString& path) const
{
    if (!IsValid()) return *this;
    return CXmlNode(m_Document, SelectFrom(m_Node, path));
}

std::vector<CXmlNode> CXmlNode::SelectNodes(const TString& path) const
{
    std::vector<CXmlNode> nodes;
    if (!IsValid()) return nodes;
    try {
        // Node-set entries that are attributes have no node() and are skipped. A path error gives
        // an empty vector, never a partial one.
        for (const pugi::xpath_node& found : m_Node.select_nodes(ToXPath(path.ToUtf8()).c_str())) {
            if (found.node()) nodes.emplace_back(m_Document, found.node());
        }
    } catch (const pugi::xpath_exception&) {
        nodes.clear();
    }
    return nodes;
}

CXmlNode CXmlNode::SetChildText(const TString& path, const std::optional<TString>& text)
{
    if (!IsValid()) return *this;
    // Only the exact path "." sets this node's text. "./a" goes to AppendElement, where '/' makes
    // the name invalid.
    if (path == TString(L".")) {
        if (text) SetText(*text);
        return *this;
    }
    return AppendElement(path, text);
}

CXmlNode CXmlNode::AppendElement(const TString& path, const std::optional<TString>& text)
{
    // A null m_Node is allowed and means the document itself; GetOrCreateNode relies on this.
    if (!m_Document) return *this;
    pugi::xml_node start = m_Node ? m_Node : static_cast<pugi::xml_node>(*m_Document);
    std::string name = path.ToUtf8();
    // "../../x" climbs two levels and then appends x. Climbing above the document gives a null
    // start and an invalid result.
    while (name.compare(0, 3, "../") == 0) {
        name.erase(0, 3);
        start = start.parent();
    }
    if (!start || !IsValidElementName(name)) return CXmlNode(m_Document, pugi::xml_node());
    // append_child always adds a new last child, even when an element of that name already exists.
    pugi::xml_node element = start.append_child(name.c_str());
    CXmlNode result(m_Document, element);
    if (text) result.SetText(*text);
    return result;
}

// ---- CXmlDocument ----

CXmlDocument::CXmlDocument(const TString& source)
    : m_Document(std::make_shared<pugi::xml_document>())
{
    // A path containing '<' would be taken as XML text.
    if (source.Length() == 0) return;
    if (source.Find(TString(L"<"), 0) >= 0) {
        LoadXml(source);
        return;
    }
    LoadFileAndReport(source);
}

CXmlDocument::~CXmlDocument() = default;

bool CXmlDocument::FinishLoad(const pugi::xml_parse_result& result)
{
    // The parse status is the error code; 0 (status_ok) means success.
    m_ParseErrorCode = static_cast<int>(result.status);
    if (result) {
        m_ParseErrorReason = TString();
        // A document without an element is not a settings document.
        int elements = 0;
        for (pugi::xml_node child = m_Document->first_child(); child; child = child.next_sibling()) {
            if (child.type() == pugi::node_element) ++elements;
        }
        // Success needs exactly one element at the top level; any other count empties the document
        // and sets a reason.
        if (elements == 1) return true;
        m_ParseErrorCode = pugi::status_no_document_element;
        m_ParseErrorReason
            = TString(elements == 0 ? L"No document element found" : L"More than one document element");
        m_Document->reset();
        return false;
    }
    std::string reason = result.description();
    // The offset is added only for parse errors; a missing or unreadable file has no meaningful
    // offset.
    if (result.status != pugi::status_file_not_found && result.status != pugi::status_io_error) {
        reason += " at offset " + std::to_string(result.offset);
    }
    m_ParseErrorReason = TString::FromUtf8(reason);
    m_Document->reset();
    return false;
}

bool CXmlDocument::LoadFile(const TString& path)
{
    m_Document->reset();
    struct stat info {};
    // stat follows links; a missing path fails stat and goes on to the open below.
    if (::stat(path.ToAnsi().c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        // Never opened: the open of a FIFO would wait for a writer.
        pugi::xml_parse_result refused;
        refused.status = pugi::status_io_error;
        FinishLoad(refused);
        // Set after FinishLoad, which had filled the reason from pugixml's description.
        m_ParseErrorReason = TString(L"Not a regular file");
        return false;
    }
    // A file that is there but cannot be opened is named with its reason, never as a missing file.
    const int fd = ::open(path.ToAnsi().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // ENOENT falls through, so pugixml reports status_file_not_found and LoadFileAndReport logs at
    // level 1.
    if (fd < 0 && errno != ENOENT) {
        SetLastErrorFromErrno();
        pugi::xml_parse_result refused;
        refused.status = pugi::status_io_error;
        FinishLoad(refused);
        m_ParseErrorReason = GetErrorText();
        return false;
    }
    if (fd >= 0) ::close(fd);
    return FinishLoad(m_Document->load_file(path.ToAnsi().c_str(), kParseOptions));
}

bool CXmlDocument::LoadFileAndReport(const TString& path)
{
    if (LoadFile(path)) return true;
    bool missing = m_ParseErrorCode == pugi::status_file_not_found;
    GetApplicationLogger()->Write(missing ? 1 : 2,
        TString(L"WARNING: Could not open file ") + path + TString(L"\r\n") + GetParseErrorText());
    return false;
}

bool CXmlDocument::LoadXml(const TString& text)
{
    m_Document->reset();
    std::string utf8 = text.ToUtf8();
    for (char& c : utf8) {
        // In UTF-8 the bytes 1 to 4 only ever stand for themselves (multi-byte sequences use bytes
        // of 0x80 or above), so this never breaks a character.
        if (c >= 1 && c <= 4) c = ' ';
    }
    return FinishLoad(m_Document->load_buffer(utf8.data(), utf8.size(), kParseOptions, pugi::encoding_utf8));
}

TString CXmlDocument::GetParseErrorText() const
{
    if (m_ParseErrorCode == 0) return TString();
    return TString(L"ErrNo(") + TString::FromInt64(m_ParseErrorCode) + TString(L"): ") + m_ParseErrorReason;
}

std::string CXmlDocument::ToUtf8Text() const
{
    std::ostringstream out;
    // Indents with two spaces.
    m_Document->save(out, "  ", kSaveOptions, pugi::encoding_utf8);
    return out.str();
}

bool CXmlDocument::Save(const TString& path, unsigned newFileMode) const
{
    // When GetFileSizeByPath gives a non-zero size, the file is parsed first. If it does not
    // parse, a broken copy must be kept before anything is written.
    if (GetFileSizeByPath(path) != 0) {
        CXmlDocument existing;
        if (!existing.LoadFile(path) && !KeepBrokenCopy(path, existing.GetParseErrorText())) return false;
    }
    std::string text = ToUtf8Text();
    if (WriteFileAtomically(path, text.data(), text.size(), newFileMode)) return true;
    // The last error comes from the errno that WriteFileAtomically left.
    SetLastErrorFromErrno();
    return false;
}

CXmlNode CXmlDocument::GetRootNode() const
{
    pugi::xml_node root = m_Document->document_element();
    return CXmlNode(m_Document, root);
}

CXmlNode CXmlDocument::GetOrCreateNode(const TString& name)
{
    // Always appends at the top level and never looks up an existing element, so a second call
    // adds another top-level element.
    return CXmlNode(m_Document, pugi::xml_node()).AppendElement(name);
}

CXmlNode CXmlDocument::SelectNode(const TString& path) const
{
    // The search starts at the document node.
    return CXmlNode(m_Document, SelectFrom(*m_Document, path));
}

size_t RemoveAtomicWriteLeftovers(const TString& path)
{
    const std::string target = path.ToAnsi();
    const size_t slash = target.find_last_of('/');
    // With no '/' in the path the folder is "."; the prefix is the file name followed by the
    // marker.
    const std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
    const std::string prefix = target.substr(slash == std::string::npos ? 0 : slash + 1) + kAtomicWriteMarker;
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return 0;
    // After fdopendir succeeds the stream owns folderFd, so closedir closes it. fstatat and
    // unlinkat resolve names through the same descriptor, so they act on the folder that was
    // listed.
    DIR* entries = ::fdopendir(folderFd);
    if (!entries) {
        ::close(folderFd);
        return 0;
    }
    // The names of the writer's template "NAME.corvane-write-XXXXXX" for this very NAME: a name the
    // user may give a copy ("NAME.backup", "NAME.old001") never has the marker.
    auto isTemporaryName = [&prefix](const std::string& name) {
        // The name must be the prefix plus exactly six letters or digits, the form mkstemp fills
        // in.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
        const std::string tail = name.substr(prefix.size());
        return std::all_of(tail.begin(), tail.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
    };
    size_t removed = 0;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        struct stat status { };
        // AT_SYMLINK_NOFOLLOW means a link with a matching name is not followed, and only regular
        // files owned by the effective user are removed.
        if (!isTemporaryName(name) || ::fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode) || status.st_uid != ::geteuid())
            continue;
        if (::unlinkat(folderFd, name.c_str(), 0) == 0) {
            ++removed;
            GetApplicationLogger()->Write(3, TString(L"Removed ") + path + TString(kAtomicWriteMarker) +
                                                 TString::FromUtf8(name.substr(prefix.size())) +
                                                 TString(L", left by a write that did not end"));
        }
    }
    ::closedir(entries);
    return removed;
}

} // namespace plib
