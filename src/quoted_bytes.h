// Bytes from a file shown in a message: a NUL would cut it, an escape
// sequence would reach the terminal. For the code of this project only.
#ifndef QUOTED_BYTES_H
#define QUOTED_BYTES_H

#include <cstddef>
#include <cstdio>
#include <string>

// In single quotes, at most `shown` bytes (then ...), every byte that is
// not printable ASCII, and the backslash, as \xHH.
inline std::string quoted_bytes(const std::string &bytes, std::size_t shown = 40)
{
    std::string out = "'";
    for (std::size_t i = 0; i < bytes.size() && i < shown; ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", unsigned{c});
            out += hex;
        }
    }
    out += bytes.size() > shown ? "'..." : "'";
    return out;
}

#endif
