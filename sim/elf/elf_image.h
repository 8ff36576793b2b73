// Loading a firmware image: a 32-bit little-endian ARM executable.
//
// The loader checks the file header (class, data encoding, machine, type),
// places every loadable segment by its physical (load) address, and checks
// that each one lies inside the board's memory: flash 64 KB at 0x00000000 or
// SRAM 8 KB at 0x20000000. A segment's zero-fill (memsz beyond filesz) is
// materialised when it lies in SRAM. The symbol table is read so that callers
// can find functions and data by name.
//
// Every problem is an elf::Error whose message names the file and the
// problem. Malformed input never crashes the loader: every offset and size
// taken from the file is checked against the file before it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/common/file_error.h"

namespace sim::elf {

class Error : public FileError {
public:
    using FileError::FileError;
};

// A window of the target's address space that a segment may be loaded into.
struct Region {
    const char* name;
    std::uint32_t base;
    std::uint32_t size;
    bool zero_fill;  // materialise memsz beyond filesz here
};

// The LM3S811's flash and SRAM.
inline constexpr Region kFlash{"flash", 0x00000000u, 64u * 1024u, false};
inline constexpr Region kSram{"SRAM", 0x20000000u, 8u * 1024u, true};
inline constexpr Region kBoardMemory[] = {kFlash, kSram};

struct Segment {
    std::uint32_t addr;              // physical (load) address
    std::uint32_t vaddr;             // virtual (run) address, e.g. .data in SRAM
    std::uint32_t filesz;            // bytes taken from the file
    std::uint32_t flags;             // PF_R / PF_W / PF_X
    std::vector<std::uint8_t> bytes; // filesz bytes, plus zero-fill in SRAM
    std::uint32_t memsz = 0;         // bytes in memory (filesz and what the run-time zero-fills)
};

enum class SymbolType { NoType, Object, Func, Section, File, Other };
enum class SymbolBinding { Local, Global, Weak, Other };

struct Symbol {
    std::string name;
    std::uint32_t value;  // as in the file: a Thumb function has bit 0 set
    std::uint32_t size;
    SymbolType type;
    SymbolBinding binding;
    std::uint16_t section;  // section index (0 = undefined, 0xFFF1 = absolute)

    // The symbol's address in memory: value without the Thumb bit for a
    // function, value otherwise.
    std::uint32_t address() const { return type == SymbolType::Func ? value & ~1u : value; }
    bool defined() const { return section != 0; }
};

struct Image {
    std::string file;     // as given to load()
    std::uint32_t entry;  // e_entry (bit 0 set for a Thumb entry)
    std::vector<Segment> segments;  // in order of physical address
    std::vector<Symbol> symbols;    // in file order, without the null symbol

    // The defined symbol of that name, a global or weak one before a local
    // one; nullptr when there is none.
    const Symbol* find(std::string_view name) const;
    // Like find, but throws an Error naming the file and the symbol.
    const Symbol& symbol(std::string_view name) const;
    // The name of the defined function whose code holds pc ("" when none); a
    // function of size 0 is taken to cover its first halfword.
    std::string function_at(std::uint32_t pc) const;

    // Copies every segment byte that falls into [base, base + mem.size())
    // into mem; returns the number of bytes copied. Typical use:
    //   image.place(elf::kFlash.base, bus.flash);
    //   image.place(elf::kSram.base, bus.sram);
    std::size_t place(std::uint32_t base, std::span<std::uint8_t> mem) const;

    // The 32-bit little-endian word at a loaded address, if loaded.
    std::optional<std::uint32_t> word(std::uint32_t addr) const;
};

// Reads and checks the file. Throws Error.
Image load(const std::string& path, std::span<const Region> memory = kBoardMemory);
// The same from bytes already in memory; `name` is used in messages.
Image load_bytes(std::span<const std::uint8_t> bytes, const std::string& name,
                 std::span<const Region> memory = kBoardMemory);

const char* to_string(SymbolType t);
const char* to_string(SymbolBinding b);

}  // namespace sim::elf
