// Names as bytes, written as text. A file name, a scene's name or a symbol
// of an ELF is whatever bytes its owner chose; JSON (the summary, the
// view) needs UTF-8. Valid UTF-8 passes as it stands; each byte that is not
// part of a valid sequence (RFC 3629: no overlong forms, no surrogates,
// nothing past U+10FFFF) becomes the four characters \xhh, lower-case hex
// as Python's "backslashreplace" gives them: "fw\xff.elf". The summary's
// schema says the same.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
inline std::size_t utf8_sequence_length(std::string_view s) {
    const auto b = [&](std::size_t i) { return std::uint8_t(s[i]); };
    const std::uint8_t c = b(0);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) n = 3, lo = 0xA0;
    else if (c == 0xED) n = 3, hi = 0x9F;  // no surrogates
    else if (c >= 0xE1 && c <= 0xEF) n = 3;
    else if (c == 0xF0) n = 4, lo = 0x90;
    else if (c == 0xF4) n = 4, hi = 0x8F;  // nothing past U+10FFFF
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else return 0;
    if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
    for (std::size_t i = 2; i < n; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF) return 0;
    return n;
}

inline bool is_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence_length(s.substr(i));
        if (!n) return false;
        i += n;
    }
    return true;
}

// `s` with each byte outside valid UTF-8 as \xhh.
inline std::string utf8_escaped(std::string_view s) {
    if (is_utf8(s)) return std::string(s);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence_length(s.substr(i));
        if (n) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        const std::uint8_t c = std::uint8_t(s[i++]);
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

}  // namespace sim
