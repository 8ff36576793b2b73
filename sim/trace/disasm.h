// Thumb-2 disassembly for the instruction trace, by capstone (Cortex-M
// mode), which is loaded when the first Disassembler is made. Each
// address's text is kept and reused while the bytes there are the same.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace sim::trace {

class Disassembler {
public:
    Disassembler();  // throws std::runtime_error if capstone cannot open
    ~Disassembler();
    Disassembler(const Disassembler&) = delete;
    Disassembler& operator=(const Disassembler&) = delete;

    // The instruction in `bytes` (4 bytes read at addr; a 16-bit one uses
    // the first two) as "4b04        ldr r3, [pc, #0x10]": its halfwords
    // in hex, then capstone's text, or ".inst" when capstone has none.
    const std::string& text(std::uint32_t addr, const std::uint8_t bytes[4]);

private:
    struct Entry {
        std::uint32_t raw;
        std::string text;
    };
    struct Capstone;  // the library's entry points, loaded on first use
    const Capstone* cs_;
    std::size_t handle_ = 0;
    std::unordered_map<std::uint32_t, Entry> cache_;
};

}  // namespace sim::trace
