// The reversible encoding under which saved servers keep their passwords.
//
// A password is stored as: its UTF-16 code units in little-endian order plus one zero unit,
// encrypted with AES in CFB mode (128-bit feedback, no padding) under the password-encoding key
// and a fixed initialisation vector, then Base64 (standard alphabet, no "=" padding, only complete
// 3-byte groups, a line feed after every 72 characters when more follow). Files written by the
// Windows program and by this one read the same.
//
// This is obfuscation, not protection: the key is a setting whose default is built into every
// copy of the program (that default keeps existing server lists readable). The server list file
// is therefore written with mode 0600.
#pragma once

#include "base/tstring.h"

#include <array>
#include <string>

// The stored text for a password (empty for the empty password).
plib::TString EncodePassword(const plib::TString& password);

// The password for a stored text. An empty text gives the empty password. A text that is not
// Base64 (any character other than the alphabet and line breaks, or a character count that is not
// a whole number of 4-character groups) gives the empty password and a warning in the application
// log; the log line never holds the text itself.
plib::TString DecodePassword(const plib::TString& stored);

// The same with an explicit key (16, 24 or 32 bytes).
plib::TString EncodePassword(const plib::TString& password, const std::string& key);
plib::TString DecodePassword(const plib::TString& stored, const std::string& key);

// ---- The password-encoding key setting ----
//
// The key is read once per process, at the first encoding or decoding, from the "Key" value of
// "PasswordEncodingOptions.xml" in the data folder. Without that file (or value) the key is the
// built-in default. A value that is not 16, 24 or 32 bytes long (as UTF-8) is refused with a
// warning in the application log and the default is used. Thread-safe.

// The built-in default key.
const std::string& GetDefaultPasswordKey();
// The key in force.
std::string GetPasswordEncodingKey();
// Sets the key in force for this process (not saved). False, and nothing changed, when the key
// is not 16, 24 or 32 bytes long.
bool SetPasswordEncodingKey(const std::string& key);
// The path of the settings file named above.
plib::TString GetPasswordEncodingOptionsPath();
// The key that the settings file at `path` sets: the default when the file or its value is
// missing, or when the value is refused (with the warning above).
std::string ReadPasswordEncodingKeySetting(const plib::TString& path);

// The fixed initialisation vector of the cipher.
const std::array<unsigned char, 16>& GetPasswordEncodingIv();
