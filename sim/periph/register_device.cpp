// Byte and halfword accesses folded onto 32-bit registers.
#include "sim/periph/register_device.h"

#include <cstdio>

namespace sim::periph {

// Turns byte, halfword and word accesses into the 32-bit calls that a device implements. Sizes
// other than 1, 2 or 4 and misaligned offsets fail before the device is reached. Narrow reads pick
// their lane out of the whole word, narrow writes merge theirs into the peeked word, and
// debug_read() follows the read path with reports switched off.
bool RegisterDevice::read(std::uint32_t offset, unsigned size, std::uint32_t& value, const AccessTime& at) {
    const Ticks t = at.time;
    if ((size != 1 && size != 2 && size != 4) || offset % size != 0) {
        log(t, Issue::AccessSize, "misaligned " + std::to_string(size) + "-byte read at " + hex(offset, 3));
        return false;
    }
    const std::uint32_t word = read32(offset & ~3u, t);
    if (size == 4) {
        value = word;
        return true;
    }
    log(t, Issue::AccessSize, std::to_string(size) + "-byte read at " + hex(offset, 3));
    const unsigned shift = 8 * (offset & 3);
    value = (word >> shift) & (size == 1 ? 0xFFu : 0xFFFFu);
    return true;
}

bool RegisterDevice::debug_read(std::uint32_t offset, unsigned size, std::uint32_t& value, const AccessTime& at) {
    if ((size != 1 && size != 2 && size != 4) || offset % size != 0) return false;
    // Sets debugging_ for the duration of the call; the destructor clears it even if debug32()
    // throws, so later accesses are logged again.
    struct Quiet {
        bool& on;
        explicit Quiet(bool& b) : on(b) { on = true; }
        ~Quiet() { on = false; }
    } quiet(debugging_);
    const std::uint32_t word = debug32(offset & ~3u, at.time);
    const unsigned shift = 8 * (offset & 3);
    value = size == 4 ? word : (word >> shift) & (size == 1 ? 0xFFu : 0xFFFFu);
    return true;
}

bool RegisterDevice::write(std::uint32_t offset, unsigned size, std::uint32_t value, const AccessTime& at) {
    const Ticks t = at.time;
    if ((size != 1 && size != 2 && size != 4) || offset % size != 0) {
        log(t, Issue::AccessSize, "misaligned " + std::to_string(size) + "-byte write at " + hex(offset, 3));
        return false;
    }
    if (size == 4) {
        write32(offset, value, 0xFFFFFFFFu, t);
        return true;
    }
    log(t, Issue::AccessSize, std::to_string(size) + "-byte write at " + hex(offset, 3));
    const unsigned shift = 8 * (offset & 3);
    // For a byte at offset 0x012, shift is 16 and the mask is 0x00FF0000.
    const std::uint32_t mask = (size == 1 ? 0xFFu : 0xFFFFu) << shift;
    const std::uint32_t aligned = offset & ~3u;
    const std::uint32_t merged = (peek32(aligned, t) & ~mask) | ((value << shift) & mask);
    // The mask goes along as lanes, so a device can tell the written bits from those merged in.
    write32(aligned, merged, mask, t);
    return true;
}

void RegisterDevice::check_reserved(Ticks t, const char* reg, std::uint32_t value, std::uint32_t valid) const {
    if (value & ~valid) log(t, Issue::ReservedBits, std::string(reg) + " bits " + hex(value & ~valid));
}

std::string RegisterDevice::hex(std::uint32_t v, int digits) {
    // Sixteen bytes hold the prefix, up to 13 digits and the terminator; hex(0x1C, 3) gives 0x01C.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

}  // namespace sim::periph
