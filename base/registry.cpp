// The registry store: one text file of keys and string values, shared by our programs.
#include "base/registry.h"

#include "base/data_folder.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/path_utils.h"
#include "base/persisted_collection.h"
#include "base/xml_document.h"
#include "platform/last_error.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace plib {
namespace Registry {

namespace {

constexpr DWORD kMaxStringChars = 4096;   // GetString's buffer, terminator included
const char kHeaderLine[] = "; Corvane registry store";

struct CValue {
    TString Name;
    DWORD Type = REG_SZ;
    std::vector<char> Data;
};

struct CKey {
    TString Name;
    std::vector<CValue> Values;
    std::vector<CKey> SubKeys;
};

// The roots in the order of the file; their long names head the key lines.
struct CRootName {
    HKEY Root;
    const wchar_t* LongName;
    const wchar_t* ShortName;
};
const CRootName kRoots[] = {
    {HKEY::ClassesRoot, L"HKEY_CLASSES_ROOT", L"HKCR"},
    {HKEY::CurrentUser, L"HKEY_CURRENT_USER", L"HKCU"},
    {HKEY::LocalMachine, L"HKEY_LOCAL_MACHINE", L"HKLM"},
};
constexpr int kRootCount = 3;

struct CStore {
    CKey Roots[kRootCount];
    TString ParseError;   // the first line that did not parse; empty for a sound file
};

// ---- Names and paths ----------------------------------------------------------------------------

bool SameName(const TString& a, const TString& b)
{
    return a.Length() == b.Length() && a.ToLower() == b.ToLower();
}

int RootIndex(HKEY root)
{
    for (int i = 0; i < kRootCount; ++i)
        if (kRoots[i].Root == root) return i;
    return -1;
}

// A path taken apart: the root's index and the key names below it.
struct CKeyPath {
    int Root = -1;
    std::vector<TString> Names;
};

// False (EINVAL) for a path without a root or with an empty name inside ('HKCU\a\\b'); one '\'
// at the end is allowed.
bool ParseKeyPath(const TString& path, CKeyPath& parsed)
{
    parsed.Root = RootIndex(GetRootKey(path));
    parsed.Names.clear();
    if (parsed.Root < 0) {
        SetLastError(EINVAL);
        return false;
    }
    TString subKey = GetSubKeyPath(path);
    if (subKey.Length() > 0 && subKey[subKey.Length() - 1] == L'\\') subKey.Erase(subKey.Length() - 1);
    if (subKey.IsEmpty()) return true;
    int start = 0;
    for (;;) {
        int end = subKey.Find(TString(L"\\"), start);
        TString name = subKey.Substr(start, end < 0 ? TString::npos : static_cast<std::size_t>(end - start));
        if (name.IsEmpty()) {
            SetLastError(EINVAL);
            return false;
        }
        parsed.Names.push_back(name);
        if (end < 0) return true;
        start = end + 1;
    }
}

CKey* FindSubKey(CKey& key, const TString& name)
{
    for (CKey& sub : key.SubKeys)
        if (SameName(sub.Name, name)) return &sub;
    return nullptr;
}

CValue* FindValue(CKey& key, const TString& name)
{
    for (CValue& value : key.Values)
        if (SameName(value.Name, name)) return &value;
    return nullptr;
}

// The key at `path`, or null (ENOENT). With `create`, missing keys are made on the way.
CKey* FindKey(CStore& store, const CKeyPath& path, bool create)
{
    CKey* key = &store.Roots[path.Root];
    for (const TString& name : path.Names) {
        CKey* sub = FindSubKey(*key, name);
        if (!sub) {
            if (!create) {
                SetLastError(ENOENT);
                return nullptr;
            }
            // Sub-keys stay in name order without case, as the registry enumerates them.
            const TString lower = name.ToLower();
            auto at = std::find_if(key->SubKeys.begin(), key->SubKeys.end(),
                                   [&](const CKey& other) { return lower < other.Name.ToLower(); });
            sub = &*key->SubKeys.insert(at, CKey{name, {}, {}});
        }
        key = sub;
    }
    return key;
}

// Removes the key at `path` (below a root) with everything in it. False with ENOENT when it does
// not exist; with `withoutSubKeysOnly`, false with ENOTEMPTY when it has sub-keys.
bool RemoveKey(CStore& store, CKeyPath path, bool withoutSubKeysOnly)
{
    const TString name = path.Names.back();
    path.Names.pop_back();
    CKey* parent = FindKey(store, path, false);
    CKey* key = parent ? FindSubKey(*parent, name) : nullptr;
    if (!key) {
        SetLastError(ENOENT);
        return false;
    }
    if (withoutSubKeysOnly && !key->SubKeys.empty()) {
        SetLastError(ENOTEMPTY);
        return false;
    }
    parent->SubKeys.erase(parent->SubKeys.begin() + (key - parent->SubKeys.data()));
    return true;
}

// ---- The file's text ---------------------------------------------------------------------------

bool NeedsEscape(wchar_t ch)
{
    const auto code = static_cast<std::uint32_t>(ch);
    return code < 0x20 || code == 0x7F || ch == L'%' || ch == L'"' || ch == L'[' || ch == L']'
           || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF;
}

// The characters as UTF-8, every character that NeedsEscape as "%{hex}" (zeros included), so
// that any sequence of wchar_t comes back exactly.
std::string EscapeChars(const wchar_t* chars, std::size_t count)
{
    std::string text;
    std::size_t runStart = 0;
    auto flush = [&](std::size_t end) {
        if (end > runStart) text += TString(chars + runStart, end - runStart).ToUtf8();
    };
    for (std::size_t i = 0; i < count; ++i) {
        if (!NeedsEscape(chars[i])) continue;
        flush(i);
        char escape[16];
        std::snprintf(escape, sizeof escape, "%%{%x}", static_cast<unsigned>(static_cast<std::uint32_t>(chars[i])));
        text += escape;
        runStart = i + 1;
    }
    flush(count);
    return text;
}

std::string EscapeText(const TString& text)
{
    return EscapeChars(text.c_str(), static_cast<std::size_t>(text.Length()));
}

// The reverse of EscapeChars; false for a malformed escape.
bool UnescapeChars(const std::string& text, std::vector<wchar_t>& chars)
{
    chars.clear();
    std::size_t runStart = 0;
    auto flush = [&](std::size_t end) {
        if (end <= runStart) return;
        TString run = TString::FromUtf8(text.data() + runStart, end - runStart);
        chars.insert(chars.end(), run.c_str(), run.c_str() + run.Length());
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        flush(i);
        std::size_t close = text.find('}', i);
        if (i + 2 >= text.size() || text[i + 1] != '{' || close == std::string::npos || close == i + 2
            || close - i - 2 > 8)
            return false;
        std::uint32_t code = 0;
        for (std::size_t j = i + 2; j < close; ++j) {
            const char c = text[j];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return false;
            code = code * 16 + static_cast<std::uint32_t>(digit);
        }
        chars.push_back(static_cast<wchar_t>(code));
        i = close;
        runStart = close + 1;
    }
    flush(text.size());
    return true;
}

bool UnescapeText(const std::string& text, TString& result)
{
    std::vector<wchar_t> chars;
    if (!UnescapeChars(text, chars)) return false;
    for (wchar_t ch : chars)
        if (ch == 0) return false;   // names hold no zero
    result = TString(chars);
    return true;
}

// A REG_SZ value whose data is whole characters ending in a zero is written as text.
bool IsTextData(const CValue& value)
{
    const std::size_t size = value.Data.size();
    if (value.Type != REG_SZ || size == 0 || size % sizeof(wchar_t) != 0) return false;
    wchar_t last;
    std::memcpy(&last, value.Data.data() + size - sizeof(wchar_t), sizeof last);
    return last == 0;
}

void AppendKey(std::string& text, const std::string& path, const CKey& key)
{
    text += "[" + path + "]\n";
    for (const CValue& value : key.Values) {
        text += "\"" + EscapeText(value.Name) + "\"=";
        if (IsTextData(value)) {
            std::vector<wchar_t> chars(value.Data.size() / sizeof(wchar_t) - 1);
            if (!chars.empty()) std::memcpy(chars.data(), value.Data.data(), chars.size() * sizeof(wchar_t));
            text += "\"" + EscapeChars(chars.data(), chars.size()) + "\"\n";
        } else {
            text += "hex(" + std::to_string(value.Type) + "):";
            for (std::size_t i = 0; i < value.Data.size(); ++i) {
                char byte[4];
                std::snprintf(byte, sizeof byte, i ? ",%02x" : "%02x", static_cast<unsigned char>(value.Data[i]));
                text += byte;
            }
            text += "\n";
        }
    }
    for (const CKey& sub : key.SubKeys)
        AppendKey(text, path + "\\" + EscapeText(sub.Name), sub);
}

std::string Serialize(const CStore& store)
{
    std::string text = std::string(kHeaderLine) + "\n";
    for (int i = 0; i < kRootCount; ++i) {
        const CKey& root = store.Roots[i];
        if (root.Values.empty() && root.SubKeys.empty()) continue;
        AppendKey(text, TString(kRoots[i].LongName).ToUtf8(), root);
    }
    return text;
}

bool ParseHexData(const std::string& text, std::vector<char>& data)
{
    data.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        if (i + 2 > text.size()) return false;
        unsigned byte = 0;
        for (int j = 0; j < 2; ++j) {
            const char c = text[i + j];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return false;
            byte = byte * 16 + static_cast<unsigned>(digit);
        }
        data.push_back(static_cast<char>(byte));
        i += 2;
        if (i < text.size() && text[i++] != ',') return false;
    }
    return true;
}

// One value line: "name"="text" or "name"=hex(type):bytes.
bool ParseValueLine(const std::string& line, CValue& value)
{
    if (line.size() < 2 || line[0] != '"') return false;
    const std::size_t nameEnd = line.find('"', 1);
    if (nameEnd == std::string::npos || line.compare(nameEnd + 1, 1, "=") != 0) return false;
    if (!UnescapeText(line.substr(1, nameEnd - 1), value.Name)) return false;
    const std::string data = line.substr(nameEnd + 2);
    if (data.size() >= 2 && data.front() == '"' && data.back() == '"') {
        std::vector<wchar_t> chars;
        if (!UnescapeChars(data.substr(1, data.size() - 2), chars)) return false;
        chars.push_back(0);
        value.Type = REG_SZ;
        value.Data.assign(reinterpret_cast<const char*>(chars.data()),
                          reinterpret_cast<const char*>(chars.data() + chars.size()));
        return true;
    }
    if (data.compare(0, 4, "hex(") != 0) return false;
    const std::size_t typeEnd = data.find("):");
    if (typeEnd == std::string::npos || typeEnd == 4) return false;
    DWORD type = 0;
    for (std::size_t i = 4; i < typeEnd; ++i) {
        if (data[i] < '0' || data[i] > '9' || type > 0xFFFFFFFu) return false;
        type = type * 10 + static_cast<DWORD>(data[i] - '0');
    }
    value.Type = type;
    return ParseHexData(data.substr(typeEnd + 2), value.Data);
}

// One key line: "[" root "\" names "]".
CKey* ParseKeyLine(CStore& store, const std::string& line)
{
    if (line.size() < 2 || line.front() != '[' || line.back() != ']') return nullptr;
    TString path;
    if (!UnescapeText(line.substr(1, line.size() - 2), path)) return nullptr;
    const TString root = path.Substr(0, static_cast<std::size_t>(path.Find(TString(L"\\"))));
    CKeyPath parsed;
    for (int i = 0; i < kRootCount; ++i)
        if (root == TString(kRoots[i].LongName)) parsed.Root = i;
    if (parsed.Root < 0) return nullptr;
    if (!(root == path) && !ParseKeyPath(path, parsed)) return nullptr;
    return FindKey(store, parsed, true);
}

void Parse(const std::string& text, CStore& store)
{
    CKey* current = nullptr;
    std::size_t lineNumber = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == ';') continue;

        bool sound = false;
        if (line[0] == '[') {
            current = ParseKeyLine(store, line);
            sound = current != nullptr;
        } else if (current) {
            CValue value;
            sound = ParseValueLine(line, value);
            if (sound) {
                if (CValue* existing = FindValue(*current, value.Name))
                    *existing = std::move(value);
                else
                    current->Values.push_back(std::move(value));
            }
        }
        if (!sound && store.ParseError.IsEmpty())
            store.ParseError = TString(L"line ") + TString::FromInt64(static_cast<std::int64_t>(lineNumber))
                               + TString(L" is malformed");
    }
}

// ---- The file and its cache --------------------------------------------------------------------

struct CStoreState {
    std::mutex Lock;
    TString FileOverride;
    // The last store read, and the identity of the file it came from: a change replaces the file,
    // so another inode, size or time means another content.
    TString CachedPath;
    struct stat CachedInfo {};
    bool Cached = false;
    CStore Cache;
};

CStoreState& State()
{
    static CStoreState* state = new CStoreState();
    return *state;
}

TString StoreFileLocked(const CStoreState& state)
{
    if (!state.FileOverride.IsEmpty()) return state.FileOverride;
    return GetDefaultStoreFile();
}

void ReadStore(const TString& path, CStore& store)
{
    store = CStore();
    struct stat info {};
    if (::stat(path.ToAnsi().c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        // Never opened (a FIFO would block the open): damage like a line that does not parse.
        store.ParseError = TString(L"it is not a regular file");
        return;
    }
    // A file that is there but cannot be read reads as empty; the writer refuses to replace it.
    const std::vector<char> bytes = ReadFileBytes(path);
    Parse(std::string(bytes.begin(), bytes.end()), store);
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size
           && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Runs `read` on the store as the file holds it now (State().Lock held).
template <class Read>
auto ReadCurrent(const Read& read)
{
    CStoreState& state = State();
    std::lock_guard<std::mutex> guard(state.Lock);
    const TString path = StoreFileLocked(state);
    struct stat info {};
    if (::stat(path.ToAnsi().c_str(), &info) != 0) {
        state.Cached = false;
        CStore empty;
        return read(empty);
    }
    if (!state.Cached || !(state.CachedPath == path) || !SameFile(info, state.CachedInfo)) {
        ReadStore(path, state.Cache);
        state.CachedPath = path;
        state.CachedInfo = info;
        state.Cached = true;
    }
    return read(state.Cache);
}

// Runs `change` on the store read afresh under the lock across processes, and writes it back
// when `change` returns true and reports a change. The result is `change`'s, or false when the
// store could not be written.
template <class Change>
bool ChangeStore(const Change& change)
{
    CStoreState& state = State();
    std::lock_guard<std::mutex> guard(state.Lock);
    const TString path = StoreFileLocked(state);
    CreateDirectoryRecursive(GetParentPath(path), 0700);
    persisted_detail::CFileLock fileLock(path);
    CStore store;
    ReadStore(path, store);
    bool changed = false;
    if (!change(store, changed)) return false;
    if (!changed) return true;
    // A store that cannot be read is never written over (and is named in the log by the check).
    if (!MayWriteOver(path)) return false;
    if (!store.ParseError.IsEmpty() && !KeepBrokenCopy(path, store.ParseError)) return false;
    const std::string text = Serialize(store);
    state.Cached = false;
    // The store may hold passwords: it is the user's own whatever stood at its name.
    if (!WriteFileAtomically(path, text.data(), text.size(), 0600, EFileModeRule::Exact)) {
        const int error = errno;
        SetLastErrorFromErrno();
        // A full disk, a read-only folder, a folder at the store's name: said once for each reason.
        LogOncePerState(path, "save:" + std::to_string(error), 4,
                        TString(L"The registry store ") + path + TString(L" could not be saved (") + GetErrorText()
                            + TString(L"); the change is lost"));
        errno = error;
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

} // namespace

HKEY GetRootKey(const TString& path)
{
    const int separator = path.Find(TString(L"\\"));
    if (separator < 0) return HKEY::Null;
    const TString root = path.Substr(0, static_cast<std::size_t>(separator));
    for (const CRootName& name : kRoots)
        if (root == TString(name.LongName) || root == TString(name.ShortName)) return name.Root;
    return HKEY::Null;
}

TString GetSubKeyPath(const TString& path)
{
    const int separator = path.Find(TString(L"\\"));
    return separator < 0 ? path : path.Substr(static_cast<std::size_t>(separator + 1));
}

bool KeyExists(const TString& path)
{
    CKeyPath parsed;
    if (!ParseKeyPath(path, parsed)) return false;
    return ReadCurrent([&](CStore& store) { return FindKey(store, parsed, false) != nullptr; });
}

bool DeleteKey(const TString& path)
{
    CKeyPath parsed;
    if (!ParseKeyPath(path, parsed)) return false;
    if (parsed.Names.empty()) {
        SetLastError(EINVAL);
        return false;
    }
    return ChangeStore([&](CStore& store, bool& changed) { return changed = RemoveKey(store, parsed, true); });
}

bool QueryValue(const TString& valueName, const TString& path, DWORD* type, void* data, DWORD* size)
{
    CKeyPath parsed;
    if (!size || !ParseKeyPath(path, parsed)) {
        SetLastError(EINVAL);
        return false;
    }
    return ReadCurrent([&](CStore& store) {
        CKey* key = FindKey(store, parsed, false);
        CValue* value = key ? FindValue(*key, valueName) : nullptr;
        if (!value) {
            SetLastError(ENOENT);
            return false;
        }
        const DWORD needed = static_cast<DWORD>(value->Data.size());
        if (data && *size < needed) {
            *size = needed;
            SetLastError(ERANGE);
            return false;
        }
        if (data && needed) std::memcpy(data, value->Data.data(), needed);
        *size = needed;
        if (type) *type = value->Type;
        return true;
    });
}

TString GetString(const TString& path, const TString& valueName, const TString& defaultValue)
{
    std::vector<wchar_t> buffer(kMaxStringChars + 1, 0);
    DWORD size = kMaxStringChars * sizeof(wchar_t);
    DWORD type = REG_NONE;
    if (!QueryValue(valueName, path, &type, buffer.data(), &size)) return defaultValue;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return defaultValue;
    return TString(buffer);   // up to the first zero; the extra element ends an unterminated value
}

bool CreateKey(const TString& path)
{
    CKeyPath parsed;
    if (!ParseKeyPath(path, parsed)) return false;
    return ChangeStore([&](CStore& store, bool& changed) {
        changed = FindKey(store, parsed, false) == nullptr;
        FindKey(store, parsed, true);
        return true;
    });
}

bool SetValue(const TString& valueName, const TString& path, const void* data, DWORD size)
{
    CKeyPath parsed;
    if (!ParseKeyPath(path, parsed)) return false;
    if (!data && size) {
        SetLastError(EINVAL);
        return false;
    }
    return ChangeStore([&](CStore& store, bool& changed) {
        CKey* key = FindKey(store, parsed, true);
        CValue value{valueName, REG_SZ, std::vector<char>()};
        if (size) value.Data.assign(static_cast<const char*>(data), static_cast<const char*>(data) + size);
        if (CValue* existing = FindValue(*key, valueName)) {
            existing->Type = value.Type;
            existing->Data = std::move(value.Data);
        } else {
            key->Values.push_back(std::move(value));
        }
        changed = true;
        return true;
    });
}

bool SetString(const TString& path, const TString& valueName, const TString& text)
{
    return SetValue(valueName, path, text.c_str(), static_cast<DWORD>((text.Length() + 1) * sizeof(wchar_t)));
}

bool DeleteKeyRecursively(const TString& path)
{
    CKeyPath parsed;
    if (!ParseKeyPath(path, parsed)) return false;
    if (parsed.Names.empty()) {
        LogSoftAssertion("plib::Registry::DeleteKeyRecursively", "_tcslen(Key) != 0");
        SetLastError(EINVAL);
        return false;
    }
    return ChangeStore([&](CStore& store, bool& changed) {
        changed = RemoveKey(store, parsed, false);
        return changed || GetLastError() == ENOENT;   // a key that does not exist counts as deleted
    });
}

TString GetStoreFile()
{
    CStoreState& state = State();
    std::lock_guard<std::mutex> guard(state.Lock);
    return StoreFileLocked(state);
}

TString GetDefaultStoreFile(const TString& programName)
{
    return ComposeDataFolder(programName) + TString(L"Registry.reg");
}

void SetStoreFile(const TString& path)
{
    CStoreState& state = State();
    std::lock_guard<std::mutex> guard(state.Lock);
    state.FileOverride = path;
    state.Cached = false;
}

} // namespace Registry
} // namespace plib
