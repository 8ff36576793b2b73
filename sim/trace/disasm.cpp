/*
 * Turns the bytes at an address into one line of hex and assembly text, calling capstone through
 * function pointers found at run time. The constructor takes the process-wide pointer set, loading
 * the library if need be, and opens one handle; text() decodes with that handle and the destructor
 * closes it. Results are cached by address together with the raw bytes, so code rewritten in place
 * is decoded again.
 */
#include "disasm.h"

#include <capstone/capstone.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

#include "sim/core/cycles.h"

namespace sim::trace {

// Capstone is loaded when the first disassembler is made, not linked: a run
// without an instruction trace does not even pay the dynamic loader's
// relocation of the library (about a million host instructions at start).
struct Disassembler::Capstone {
    decltype(&cs_open) open = nullptr;
    decltype(&cs_disasm) disasm = nullptr;
    decltype(&cs_free) free = nullptr;
    decltype(&cs_close) close = nullptr;

    static const Capstone& get() {
        // If load() throws, the static stays uninitialised and the next Disassembler tries the
        // load again.
        static const Capstone loaded = load();
        return loaded;
    }

private:
    static Capstone load() {
        void* lib = nullptr;
        for (const char* name : {"libcapstone.so.4", "libcapstone.so.5", "libcapstone.so"})
            if ((lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
        if (!lib) throw std::runtime_error(fmt::format("capstone: cannot load libcapstone ({}); tools/setup.sh installs it", ::dlerror()));
        Capstone c;
        c.open = reinterpret_cast<decltype(&cs_open)>(::dlsym(lib, "cs_open"));
        c.disasm = reinterpret_cast<decltype(&cs_disasm)>(::dlsym(lib, "cs_disasm"));
        c.free = reinterpret_cast<decltype(&cs_free)>(::dlsym(lib, "cs_free"));
        c.close = reinterpret_cast<decltype(&cs_close)>(::dlsym(lib, "cs_close"));
        if (!c.open || !c.disasm || !c.free || !c.close) throw std::runtime_error("capstone: libcapstone lacks cs_open/cs_disasm");
        return c;  // the library stays loaded for the process
    }
};

Disassembler::Disassembler() : cs_(&Capstone::get()) {
    csh h = 0;
    if (cs_->open(CS_ARCH_ARM, cs_mode(CS_MODE_THUMB | CS_MODE_MCLASS), &h) != CS_ERR_OK)
        throw std::runtime_error("capstone: cannot open a Thumb disassembler");
    handle_ = h;
}

Disassembler::~Disassembler() {
    csh h = handle_;
    cs_->close(&h);
}

const std::string& Disassembler::text(std::uint32_t addr, const std::uint8_t bytes[4]) {
    std::uint32_t raw;
    std::memcpy(&raw, bytes, 4);
    auto it = cache_.find(addr);
    // raw covers all four bytes, so a 16-bit instruction is also decoded again when the halfword
    // after it changes.
    if (it != cache_.end() && it->second.raw == raw) return it->second.text;
    const std::uint16_t first = std::uint16_t(bytes[0] | bytes[1] << 8);
    const bool wide = core::is_wide_thumb(first);
    const std::uint16_t second = std::uint16_t(bytes[2] | bytes[3] << 8);
    std::string hex = wide ? fmt::format("{:04x} {:04x}", first, second) : fmt::format("{:04x}", first);
    std::string text;
    cs_insn* insn = nullptr;
    if (cs_->disasm(handle_, bytes, wide ? 4 : 2, addr, 1, &insn) == 1) {
        // Eleven columns hold both "4b04" and a wide "f000 f801", so the mnemonics line up; an
        // instruction without operands leaves a trailing space, which the loop strips.
        text = fmt::format("{:<11} {} {}", hex, insn->mnemonic, insn->op_str);
        while (!text.empty() && text.back() == ' ') text.pop_back();
    } else {
        text = fmt::format("{:<11} .inst {}", hex, wide ? fmt::format("0x{:04x}{:04x}", first, second)
                                                         : fmt::format("0x{:04x}", first));
    }
    if (insn) cs_->free(insn, 1);
    // Replaces a stale entry for the address. The returned reference survives later insertions,
    // but the text behind it changes once other bytes are decoded at the same address.
    return cache_.insert_or_assign(addr, Entry{raw, std::move(text)}).first->second.text;
}

}  // namespace sim::trace
