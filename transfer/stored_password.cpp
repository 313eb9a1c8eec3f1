// Stored-password encoding: AES-CFB, then Base64, over the password's UTF-16LE bytes (see
// stored_password.h). Crypto++ does the cipher and the Base64 codec.
#include "transfer/stored_password.h"

#include "base/data_folder.h"
#include "base/file_utils.h"
#include "base/logger.h"
#include "base/xml_archive.h"

#include <cryptopp/aes.h>
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include <mutex>
#include <optional>
#include <vector>

namespace {

using plib::TString;

// The key the program has always used; files written with it must stay readable.
const std::string kDefaultKey = "Qv7mXw2pTr9nBz4kHc6yLd8sJf3gNe5u";

// Fixed for every password and both directions.
const std::array<unsigned char, 16> kInitialisationVector = {
    0x5C, 0x1E, 0x93, 0x27, 0xA4, 0x6B, 0xD0, 0x38, 0x0F, 0x71, 0xE2, 0x4D, 0x86, 0xB9, 0x15, 0xCA,
};

bool IsUsableKey(const std::string& key) { return key.size() == 16 || key.size() == 24 || key.size() == 32; }

std::mutex g_KeyLock;
std::optional<std::string> g_Key;

}  // namespace

std::string ReadPasswordEncodingKeySetting(const TString& path) {
    TString value;
    if (!plib::PathExists(path)) return kDefaultKey;
    if (!plib::LoadXmlFile(path, [&](plib::CXmlArchive& archive) { archive.Serialize(L"Key", value); }) ||
        value.IsEmpty())
        return kDefaultKey;
    const std::string key = value.ToUtf8();
    if (!IsUsableKey(key)) {
        GetApplicationLogger()->Write(2, TString(L"The password-encoding key in ") + path +
                                   L" is not 16, 24 or 32 bytes long; the default key is used");
        return kDefaultKey;
    }
    return key;
}

namespace {

void Cipher(std::vector<CryptoPP::byte>& bytes, const std::string& key, bool encrypt) {
    if (bytes.empty()) return;
    const auto* k = reinterpret_cast<const CryptoPP::byte*>(key.data());
    if (encrypt) {
        CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption cfb(k, key.size(), kInitialisationVector.data());
        cfb.ProcessData(bytes.data(), bytes.data(), bytes.size());
    } else {
        CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption cfb(k, key.size(), kInitialisationVector.data());
        cfb.ProcessData(bytes.data(), bytes.data(), bytes.size());
    }
}

// The stored form is made of the Base64 alphabet and line breaks, in whole groups of four.
bool IsStoredForm(const TString& stored) {
    int symbols = 0;
    for (int i = 0; i < stored.Length(); ++i) {
        const wchar_t c = stored[i];
        const bool alphabet = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
                              c == L'+' || c == L'/';
        if (alphabet)
            ++symbols;
        else if (c != L'\n' && c != L'\r')
            return false;
    }
    return symbols % 4 == 0;
}

}  // namespace

TString EncodePassword(const TString& password, const std::string& key) {
    if (!IsUsableKey(key)) return TString();
    std::u16string units = plib::ToUtf16(password);
    units.push_back(u'\0');
    std::vector<CryptoPP::byte> bytes;
    bytes.reserve(units.size() * 2);
    for (char16_t unit : units) {
        bytes.push_back(static_cast<CryptoPP::byte>(unit & 0xFF));
        bytes.push_back(static_cast<CryptoPP::byte>(unit >> 8));
    }
    Cipher(bytes, key, true);

    // Fed in one piece without an end of message: only whole 3-byte groups come out, and no
    // line feed follows the last line.
    std::string text;
    CryptoPP::Base64Encoder encoder(new CryptoPP::StringSink(text), true, 72);
    encoder.Put(bytes.data(), bytes.size());
    return TString(text);
}

TString DecodePassword(const TString& stored, const std::string& key) {
    if (stored.IsEmpty()) return TString();
    if (!IsStoredForm(stored)) {
        GetApplicationLogger()->Write(2, L"A stored password is not valid Base64; it is read as an empty password");
        return TString();
    }
    if (!IsUsableKey(key)) return TString();

    // The text's UTF-16LE bytes go to the decoder, which skips the zero high bytes and the line
    // breaks; only whole groups of four characters give bytes.
    std::string decoded;
    CryptoPP::Base64Decoder decoder(new CryptoPP::StringSink(decoded));
    for (int i = 0; i < stored.Length(); ++i) {
        const CryptoPP::byte pair[2] = {static_cast<CryptoPP::byte>(stored[i] & 0xFF),
                                        static_cast<CryptoPP::byte>((stored[i] >> 8) & 0xFF)};
        decoder.Put(pair, 2);
    }
    if (decoded.empty()) return TString();

    std::vector<CryptoPP::byte> bytes(decoded.begin(), decoded.end());
    Cipher(bytes, key, false);
    std::u16string units;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const char16_t unit = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (unit == 0) break;
        units.push_back(unit);
    }
    return plib::FromUtf16(units.data(), units.size());
}

TString EncodePassword(const TString& password) { return EncodePassword(password, GetPasswordEncodingKey()); }

TString DecodePassword(const TString& stored) { return DecodePassword(stored, GetPasswordEncodingKey()); }

const std::string& GetDefaultPasswordKey() { return kDefaultKey; }

std::string GetPasswordEncodingKey() {
    std::lock_guard<std::mutex> lock(g_KeyLock);
    if (!g_Key) g_Key = ReadPasswordEncodingKeySetting(GetPasswordEncodingOptionsPath());
    return *g_Key;
}

bool SetPasswordEncodingKey(const std::string& key) {
    if (!IsUsableKey(key)) return false;
    std::lock_guard<std::mutex> lock(g_KeyLock);
    g_Key = key;
    return true;
}

const std::array<unsigned char, 16>& GetPasswordEncodingIv() { return kInitialisationVector; }

TString GetPasswordEncodingOptionsPath() { return GetDataFolder() + L"PasswordEncodingOptions.xml"; }
