// Arithmetic helpers of the ARMv7-M pseudocode: AddWithCarry, the shifter,
// ThumbExpandImm, saturation.
#pragma once

#include <cstdint>

namespace sim::core {

enum ShiftType : std::uint8_t { kLsl = 0, kLsr = 1, kAsr = 2, kRor = 3 };

inline std::uint32_t ror32(std::uint32_t x, unsigned n) {
    n &= 31;
    return n ? (x >> n) | (x << (32 - n)) : x;
}

// AddWithCarry(x, y, carry_in) -> result, carry out, overflow.
inline std::uint32_t add_with_carry(std::uint32_t x, std::uint32_t y, unsigned cin, std::uint8_t& c, std::uint8_t& v) {
    std::uint64_t u = std::uint64_t(x) + y + cin;
    auto r = std::uint32_t(u);
    c = std::uint8_t(u >> 32);
    v = std::uint8_t(((~(x ^ y)) & (x ^ r)) >> 31);
    return r;
}

// Shift_C with an amount of 0..255 (register shifts); amount 0 leaves value and carry.
inline std::uint32_t shift_c(std::uint32_t x, unsigned type, unsigned n, std::uint8_t& carry) {
    if (n == 0) return x;
    switch (type) {
    case kLsl:
        if (n < 32) { carry = std::uint8_t((x >> (32 - n)) & 1); return x << n; }
        carry = n == 32 ? std::uint8_t(x & 1) : 0;
        return 0;
    case kLsr:
        if (n < 32) { carry = std::uint8_t((x >> (n - 1)) & 1); return x >> n; }
        carry = n == 32 ? std::uint8_t(x >> 31) : 0;
        return 0;
    case kAsr:
        if (n < 32) { carry = std::uint8_t((std::int32_t(x) >> (n - 1)) & 1); return std::uint32_t(std::int32_t(x) >> n); }
        carry = std::uint8_t(x >> 31);
        return std::uint32_t(std::int32_t(x) >> 31);
    default: {
        std::uint32_t r = ror32(x, n);
        carry = std::uint8_t(r >> 31);
        return r;
    }
    }
}

// Immediate shifts as DecodeImmShift leaves them: packed (amount << 2) | type,
// amount 1..32 for LSR/ASR, 0..31 for LSL; ROR with amount 0 is RRX.
inline std::uint8_t pack_imm_shift(unsigned type, unsigned imm5) {
    unsigned amount = imm5;
    if ((type == kLsr || type == kAsr) && imm5 == 0) amount = 32;
    return std::uint8_t((amount << 2) | type);
}
inline std::uint32_t shift_imm_c(std::uint32_t x, std::uint8_t packed, std::uint8_t& carry) {
    unsigned type = packed & 3, n = packed >> 2;
    if (type == kRor && n == 0) {  // RRX
        std::uint32_t r = (std::uint32_t(carry) << 31) | (x >> 1);
        carry = std::uint8_t(x & 1);
        return r;
    }
    return shift_c(x, type, n, carry);
}

// ThumbExpandImm_C: value, and whether the carry flag takes bit 31 of it.
inline bool thumb_expand_imm(std::uint32_t imm12, std::uint32_t& value, bool& sets_carry) {
    std::uint32_t imm8 = imm12 & 0xFF;
    if ((imm12 >> 10) == 0) {
        sets_carry = false;
        switch ((imm12 >> 8) & 3) {
        case 0: value = imm8; return true;
        case 1: value = imm8 << 16 | imm8; return imm8 != 0;
        case 2: value = imm8 << 24 | imm8 << 8; return imm8 != 0;
        default: value = imm8 * 0x01010101u; return imm8 != 0;
        }
    }
    value = ror32(0x80 | (imm12 & 0x7F), imm12 >> 7);
    sets_carry = true;
    return true;
}

// SignedSatQ / UnsignedSatQ.
inline std::uint32_t signed_sat(std::int64_t v, unsigned bits, bool& sat) {
    std::int64_t hi = (std::int64_t(1) << (bits - 1)) - 1, lo = -(std::int64_t(1) << (bits - 1));
    sat = v > hi || v < lo;
    return std::uint32_t(v > hi ? hi : v < lo ? lo : v);
}
inline std::uint32_t unsigned_sat(std::int64_t v, unsigned bits, bool& sat) {
    std::int64_t hi = (std::int64_t(1) << bits) - 1;
    sat = v > hi || v < 0;
    return std::uint32_t(v > hi ? hi : v < 0 ? 0 : v);
}

}  // namespace sim::core
