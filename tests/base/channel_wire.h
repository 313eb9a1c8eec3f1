// The message channel's wire form as the channel tests and their stand-in program write and show
// it, without the library: frames built by hand, fields shown as hex.
#pragma once

#include <cstdint>
#include <string>

namespace channeltest {

// Lower-case hex of the bytes.
inline std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// A frame: the 4-byte big-endian `size` (that of the payload unless given) and the payload.
inline std::string Frame(const std::string& payload, std::uint32_t size)
{
    const std::string header{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                             static_cast<char>(size)};
    return header + payload;
}

inline std::string Frame(const std::string& payload)
{
    return Frame(payload, static_cast<std::uint32_t>(payload.size()));
}

} // namespace channeltest
