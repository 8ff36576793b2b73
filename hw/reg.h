// Typed access to the LM3S811's memory-mapped registers.
//
// A Reg is only an address; every operation is one volatile word access or
// one read-modify-write, so the wrapper compiles to exactly the instructions
// of hand-written volatile pointer code (checked against the disassembly by
// the image tests).
#pragma once

#include <stdint.h>

namespace hw {

struct Reg {
    uintptr_t addr;

    volatile uint32_t& ref() const { return *reinterpret_cast<volatile uint32_t*>(addr); }
    uint32_t read() const { return ref(); }
    void write(uint32_t v) const { ref() = v; }
    // Read-modify-writes: touch only the named bits.
    void set(uint32_t bits) const { ref() = ref() | bits; }
    void clear(uint32_t bits) const { ref() = ref() & ~bits; }
    // Read-modify-write that keeps only the bits of `keep` (keep 0 clears
    // the whole register, but still reads it first).
    void keep_only(uint32_t keep) const { ref() = ref() & keep; }
};

}  // namespace hw
