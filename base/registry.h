// plib::Registry: the registry of the Windows design as a small store of our own.
//
// Keys and values are addressed by one textual path, root first: "HKEY_CURRENT_USER\Software\X".
// The root is the text before the first '\' and must be exactly "HKCU" or "HKEY_CURRENT_USER",
// "HKLM" or "HKEY_LOCAL_MACHINE", "HKCR" or "HKEY_CLASSES_ROOT" (case-sensitive); any other text
// gives no root, and every call on it fails. The three roots are kept apart, and all three belong to
// the user: there is no machine-wide store. Below the root, key and value names compare without
// regard to case ("Software" and "SOFTWARE" are one key); a key keeps the spelling it was created
// with. Values are strings (REG_SZ): SetValue stores the bytes it is given.
//
// The store is one file, "Registry.reg" in the program's data folder (SetStoreFile chooses
// another), mode 0600, that the client, the updater and install runs share. Every change takes the
// store's lock across processes (a lock file beside it), reads the file again, applies the change
// and replaces the file atomically before it lets the lock go, so changes of other processes are
// never lost; every read sees the file as it is now. A file that does not parse reads as far as it
// parses; before a change replaces it, a copy of its bytes is kept (KeepBrokenCopy: path + ".broken",
// never over an earlier copy; logged at level 4).
//
// Nothing here throws (except the allocator) and nothing logs but the soft assertion of
// DeleteKeyRecursively, a broken store file and a store that could not be written (once for each
// reason and state of the file, at level 4): failures show as false or the default value, with
// the calling thread's last error set (ENOENT: no such key or value; ERANGE: buffer too small;
// EINVAL: no root or a malformed path; otherwise the errno of the failed file operation).
// All functions may be called from any thread.
//
// Sub-keys are kept in name order (without case), as the registry enumerates them; values in the
// order they were first written. The file is text, one line per key and per value:
//   [HKEY_CURRENT_USER\Software\Corvane]
//   "SelectedSkin"="Visual Studio 2005"
//   "Odd"=hex(1):41,00,00,00
// Quoted texts are UTF-8 with '%', '"' and control characters written as %XX; a value whose data
// is not a whole text (or whose type is not REG_SZ) is written as hex(type) bytes.
#pragma once

#include "base/tstring.h"
#include "platform/win_types.h"

#include <cstdint>

// Value types, by their Windows numbers. Only REG_SZ is ever written by this code.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

// The roots of the store; HKEY::Null is "no root".
enum class HKEY : std::uint32_t {
    Null = 0,
    ClassesRoot = 0x80000000u,
    CurrentUser = 0x80000001u,
    LocalMachine = 0x80000002u,
};
constexpr HKEY HKEY_CLASSES_ROOT = HKEY::ClassesRoot;
constexpr HKEY HKEY_CURRENT_USER = HKEY::CurrentUser;
constexpr HKEY HKEY_LOCAL_MACHINE = HKEY::LocalMachine;

namespace plib {
namespace Registry {

    // The root of a path (the text before the first '\'); HKEY::Null for any other text and for
    // a path without '\'.
    HKEY GetRootKey(const TString& path);
    // The sub-key: the text after the first '\'; a path without '\' is the sub-key as a whole.
    TString GetSubKeyPath(const TString& path);

    // True when the key exists. The root alone ('HKCU\') always exists.
    bool KeyExists(const TString& path);

    // Deletes a key that has no sub-keys (its values go with it). False when the key is missing,
    // has sub-keys, is a root, or the store could not be written.
    bool DeleteKey(const TString& path);

    // Reads a value of any length. `data` may be null to learn the size. When `data` is given and
    // *size (bytes) is too small: false, ERANGE, *size set to the size needed and nothing copied.
    // On success *size holds the value's size and *type (when given) its type. False when the key
    // or the value does not exist. `size` must not be null.
    bool QueryValue(const TString& valueName, const TString& path, DWORD* type, void* data, DWORD* size);

    // The text of a string value (REG_SZ or REG_EXPAND_SZ, not expanded) up to its first zero,
    // when it fits 4096 characters with its terminator; in every other case `defaultValue`.
    // An empty value name reads the key's default value.
    TString GetString(const TString& path, const TString& valueName, const TString& defaultValue);

    // Creates the key and its missing parents (without values). True when it exists afterwards.
    bool CreateKey(const TString& path);

    // Writes `size` bytes as a REG_SZ value, creating the key and its missing parents. True when
    // the store was written.
    bool SetValue(const TString& valueName, const TString& path, const void* data, DWORD size);
    // SetValue with the text and its terminating zero.
    bool SetString(const TString& path, const TString& valueName, const TString& text);

    // Deletes the key with everything below it. A key that does not exist counts as deleted
    // (true). A path with an empty sub-key ('HKCU\') is refused with the soft assertion
    // "plib::Registry::DeleteKeyRecursively _tcslen(Key) != 0"; false. No root: false.
    bool DeleteKeyRecursively(const TString& path);

    // The store file: the one set by SetStoreFile, else GetDefaultStoreFile(). SetStoreFile with
    // an empty text returns to the default. A program that works on another program's store (the
    // copy hook on the client's) sets it before its first registry call.
    TString GetStoreFile();
    void SetStoreFile(const TString& path);
    // "Registry.reg" in the data folder of the named program (ComposeDataFolder; the running
    // program when empty).
    TString GetDefaultStoreFile(const TString& programName = TString());

} // namespace Registry
} // namespace plib
