// ELF loading with libelf. libelf parses the headers and the section
// table; every offset and size that is then used to reach into the file is
// checked here against the file's size first, so that a truncated or
// hostile file ends in an Error, never in a read out of bounds.
#include "elf_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>

#include <fmt/format.h>
#include <gelf.h>
#include <libelf.h>

#include "sim/common/bounded_read.h"

namespace sim::elf {
namespace {

// Runs elf_end whenever the handle leaves scope, which includes the path where a check throws
// halfway through loading.
struct ElfCloser {
    void operator()(::Elf* e) const { elf_end(e); }
};
using ElfHandle = std::unique_ptr<::Elf, ElfCloser>;

// libelf hands out pointers into the file's bytes, which a damaged file
// can leave misaligned: structures are copied out, never referenced.
template <class T>
T copy_of(const void* p) {
    // T must be trivially copyable, and p must have sizeof(T) readable bytes behind it; the range
    // checks before each use in Loader are what provide that.
    T t;
    std::memcpy(&t, p, sizeof t);
    return t;
}

// Eight digits is a minimum, not a cut: an end address just past 32 bits still prints in full, as
// 0x100000000.
std::string hex(std::uint64_t v) { return fmt::format("0x{:08x}", v); }

// Only used to word the "wrong machine" error, so EM_ARM has no case: a file with that machine
// never gets here.
std::string machine_name(unsigned m) {
    switch (m) {
    case EM_NONE: return "none";
    case EM_386: return "x86 (3)";
    case EM_X86_64: return "x86-64 (62)";
    case EM_AARCH64: return "AArch64 (183)";
    case EM_RISCV: return "RISC-V (243)";
    case EM_MIPS: return "MIPS (8)";
    case EM_PPC: return "PowerPC (20)";
    default: return fmt::format("machine {}", m);
    }
}

// ET_EXEC is absent for the same reason as EM_ARM above: the one caller asks only after the type
// has turned out to be something else.
std::string type_name(unsigned t) {
    switch (t) {
    case ET_NONE: return "no file type (ET_NONE)";
    case ET_REL: return "a relocatable object (ET_REL)";
    case ET_DYN: return "a shared object (ET_DYN)";
    case ET_CORE: return "a core file (ET_CORE)";
    default: return fmt::format("file type {}", t);
    }
}

// Builds the list for "lies outside ..." messages. The end shown is the last byte inside the
// region, hence the -1: for the default board it reads "flash (0x00000000-0x0000ffff) and SRAM
// (0x20000000-0x20001fff)".
std::string regions_text(std::span<const Region> memory) {
    std::string s;
    for (std::size_t i = 0; i < memory.size(); ++i) {
        if (i) s += i + 1 == memory.size() ? " and " : ", ";
        s += fmt::format("{} ({}-{})", memory[i].name, hex(memory[i].base),
                         hex(std::uint64_t(memory[i].base) + memory[i].size - 1));
    }
    return s;
}

// Finds the first region that holds the whole range; a range that straddles two regions fits
// neither. The arguments are 64-bit so that addr + size cannot wrap back into a region. With flash
// ending at 0x10000, address 0xfff0 with 0x10 bytes fits and with 0x11 bytes does not. The result
// points into the caller's span, and read_segments compares these pointers to tell whether two
// ranges share a region.
const Region* region_of(std::span<const Region> memory, std::uint64_t addr, std::uint64_t size) {
    for (const Region& r : memory)
        if (addr >= r.base && addr + size <= std::uint64_t(r.base) + r.size) return &r;
    return nullptr;
}

SymbolType symbol_type(unsigned t) {
    switch (t) {
    case STT_NOTYPE: return SymbolType::NoType;
    case STT_OBJECT: return SymbolType::Object;
    case STT_FUNC: return SymbolType::Func;
    case STT_SECTION: return SymbolType::Section;
    case STT_FILE: return SymbolType::File;
    default: return SymbolType::Other;
    }
}

SymbolBinding symbol_binding(unsigned b) {
    switch (b) {
    case STB_LOCAL: return SymbolBinding::Local;
    case STB_GLOBAL: return SymbolBinding::Global;
    case STB_WEAK: return SymbolBinding::Weak;
    default: return SymbolBinding::Other;
    }
}

// Holds the input for a single load. The checks run in a fixed order in run(), and each one ends
// in fail() on bad input, so the later steps may rely on what the earlier ones established.
class Loader {
public:
    Loader(std::span<const std::uint8_t> bytes, const std::string& name, std::span<const Region> memory)
        : bytes_(bytes.begin(), bytes.end()), name_(name), memory_(memory) {}

    Image run() {
        // Must come before libelf sees the data: it gives precise messages for a wrong class or
        // byte order, and guarantees that a whole Elf32_Ehdr is present.
        check_ident();
        // libelf requires this version handshake before its other functions are used.
        if (elf_version(EV_CURRENT) == EV_NONE) fail("libelf is too old for this file");
        // The handle works on bytes_ in place, so bytes_ must outlive it and must not be resized
        // meanwhile. As a local of run() it is closed before the member goes away.
        ElfHandle elf(elf_memory(reinterpret_cast<char*>(bytes_.data()), bytes_.size()));
        if (!elf || elf_kind(elf.get()) != ELF_K_ELF) fail("not an ELF file");
        const Elf32_Ehdr* eh = elf32_getehdr(elf.get());
        if (!eh) fail(fmt::format("truncated or damaged file header ({})", elf_errmsg(-1)));
        if (eh->e_machine != EM_ARM)
            fail(fmt::format("wrong machine: {}, expected ARM (40)", machine_name(eh->e_machine)));
        if (eh->e_type != ET_EXEC)
            fail(fmt::format("wrong type: {}, expected an executable (ET_EXEC)", type_name(eh->e_type)));

        Image image;
        image.file = name_;
        image.entry = eh->e_entry;
        read_segments(elf.get(), image);
        // Has to precede read_symbols, which would otherwise find no sections in a cut-off file
        // and return quietly with no symbols.
        check_section_table(eh);
        read_symbols(elf.get(), image);
        return image;
    }

private:
    // Being noreturn is what lets the switch cases in check_ident end in a call to fail() without
    // a break.
    [[noreturn]] void fail(const std::string& problem) const { throw Error(name_, problem); }

    void check_ident() const {
        // The size test goes first so that memcmp never reads past a file of fewer than four
        // bytes.
        if (bytes_.size() < 4 || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0) fail("not an ELF file");
        if (bytes_.size() < EI_NIDENT) fail(fmt::format("truncated: {} bytes, shorter than an ELF identification", bytes_.size()));
        switch (bytes_[EI_CLASS]) {
        case ELFCLASS32: break;
        case ELFCLASS64: fail("wrong class: 64-bit ELF, expected 32-bit (ELFCLASS32)");
        default: fail(fmt::format("wrong class: {}, expected 32-bit (ELFCLASS32)", bytes_[EI_CLASS]));
        }
        switch (bytes_[EI_DATA]) {
        case ELFDATA2LSB: break;
        case ELFDATA2MSB: fail("wrong data encoding: big-endian, expected little-endian (ELFDATA2LSB)");
        default: fail(fmt::format("wrong data encoding: {}, expected little-endian (ELFDATA2LSB)", bytes_[EI_DATA]));
        }
        if (bytes_.size() < sizeof(Elf32_Ehdr))
            fail(fmt::format("truncated: {} bytes, shorter than the ELF file header", bytes_.size()));
    }

    void read_segments(::Elf* elf, Image& image) const {
        // The count as the header gives it (libelf would cut it down to
        // what fits in the file, and a cut-off table must be an error).
        const Elf32_Ehdr* eh = elf32_getehdr(elf);
        // e_phnum is 16 bits wide. The value PN_XNUM marks a count too large for it, stored
        // elsewhere in the file; such files are refused instead of being read with a wrong count.
        const std::size_t count = eh->e_phnum;
        if (count == 0) fail("no program headers: nothing to load");
        if (count == PN_XNUM) fail("too many program headers");
        if (eh->e_phentsize != sizeof(Elf32_Phdr))
            fail(fmt::format("program header entries of {} bytes, expected {}", eh->e_phentsize, sizeof(Elf32_Phdr)));
        // Summed in 64 bits, since a large e_phoff would wrap a 32-bit sum and pass the test.
        // Three entries of 32 bytes at offset 52 end at byte 148.
        const std::uint64_t table_end = std::uint64_t(eh->e_phoff) + std::uint64_t(count) * sizeof(Elf32_Phdr);
        if (table_end > bytes_.size())
            fail(fmt::format("truncated: the program headers end at byte {} of a {}-byte file", table_end, bytes_.size()));
        const Elf32_Phdr* ph = elf32_getphdr(elf);
        if (!ph) fail(fmt::format("damaged program headers ({})", elf_errmsg(-1)));

        // Grows in step with image.segments. Entries that are skipped below make a segment's
        // position differ from its program header number, for example when header 0 is not
        // PT_LOAD.
        std::vector<std::size_t> index;  // program header index of each segment, for messages
        for (std::size_t i = 0; i < count; ++i) {
            const auto p = copy_of<Elf32_Phdr>(reinterpret_cast<const char*>(ph) + i * sizeof(Elf32_Phdr));
            if (p.p_type != PT_LOAD) continue;
            const std::string what = fmt::format("segment {} (load address {}, {} bytes)", i, hex(p.p_paddr), p.p_filesz);
            // With this settled, the rest of the loop can treat memsz - filesz as the size of the
            // zero-filled tail without underflow.
            if (p.p_filesz > p.p_memsz)
                fail(fmt::format("{}: file size {} exceeds memory size {}", what, p.p_filesz, p.p_memsz));
            if (std::uint64_t(p.p_offset) + p.p_filesz > bytes_.size())
                fail(fmt::format("truncated: {} needs bytes {} to {} of a {}-byte file", what, p.p_offset,
                                 std::uint64_t(p.p_offset) + p.p_filesz, bytes_.size()));
            Segment seg{p.p_paddr, p.p_vaddr, p.p_filesz, p.p_flags, {}, p.p_memsz};
            // The bytes from the file must fit a region in any case. What happens to the tail up
            // to memsz depends on that region's zero_fill flag.
            if (p.p_filesz > 0) {
                const Region* r = region_of(memory_, p.p_paddr, p.p_filesz);
                if (!r) fail(fmt::format("{} lies outside {}", what, regions_text(memory_)));
                std::uint64_t size = p.p_filesz;
                // In a zero_fill region the tail becomes part of the segment: filesz 0x100 and
                // memsz 0x300 in SRAM give 0x300 bytes, the last 0x200 of them zero.
                if (r->zero_fill && p.p_memsz > p.p_filesz) {
                    if (!region_of(memory_, p.p_paddr, p.p_memsz) || region_of(memory_, p.p_paddr, p.p_memsz) != r)
                        fail(fmt::format("{}: its zero fill to {} runs past the end of {}", what,
                                         hex(std::uint64_t(p.p_paddr) + p.p_memsz), r->name));
                    size = p.p_memsz;
                } else if (p.p_memsz > p.p_filesz && region_of(memory_, p.p_paddr, p.p_memsz) != r) {
                    // Elsewhere the tail is not stored, so the same sizes in flash give 0x100
                    // bytes, but the full memory size must still end inside the region where the
                    // segment starts.
                    fail(fmt::format("{}: its memory size {} runs past the end of {}", what, p.p_memsz, r->name));
                }
                // Where it runs (.data copied to SRAM by the run-time) must be board memory too.
                if (p.p_vaddr != p.p_paddr && p.p_memsz && !region_of(memory_, p.p_vaddr, p.p_memsz))
                    fail(fmt::format("{}: it runs at {} ({} bytes), outside {}", what, hex(p.p_vaddr), p.p_memsz,
                                     regions_text(memory_)));
                // Zeroing first and copying filesz bytes over it leaves exactly the tail as zeros.
                // The copy stays in bounds because offset plus filesz was checked against the file
                // and size is at least filesz.
                seg.bytes.assign(size, 0);
                std::memcpy(seg.bytes.data(), bytes_.data() + p.p_offset, p.p_filesz);
            } else {
                // Nothing from the file: keep it only as a zero fill that fits.
                const Region* r = p.p_memsz ? region_of(memory_, p.p_paddr, p.p_memsz) : nullptr;
                // Dropped without an error: an empty segment, one whose memory range fits no
                // region, and one in a region without zero_fill.
                if (!r || !r->zero_fill) continue;
                seg.bytes.assign(p.p_memsz, 0);
            }
            image.segments.push_back(std::move(seg));
            index.push_back(i);
        }
        // Also reached when PT_LOAD entries exist but all of them were dropped above.
        if (image.segments.empty()) fail("no loadable segment");

        // Sorts positions rather than the segments themselves, so that index[] still matches
        // image.segments while the overlap message is being built.
        std::vector<std::size_t> order(image.segments.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return image.segments[a].addr < image.segments[b].addr; });
        // Comparing neighbours is enough: the list is sorted by address and every kept segment has
        // at least one byte. Touching is allowed, so a segment ending at 0x100 may be followed by
        // one starting there; two with the same address always collide. The length used is that of
        // the stored bytes, not memsz.
        for (std::size_t k = 1; k < order.size(); ++k) {
            const Segment& a = image.segments[order[k - 1]];
            const Segment& b = image.segments[order[k]];
            if (std::uint64_t(a.addr) + a.bytes.size() > b.addr)
                fail(fmt::format("segments {} and {} overlap at {}", index[order[k - 1]], index[order[k]], hex(b.addr)));
        }
        std::vector<Segment> sorted;
        // The moves empty the old vector's elements, so it is replaced as a whole right after;
        // index[] no longer matches from here on.
        for (std::size_t i : order) sorted.push_back(std::move(image.segments[i]));
        image.segments = std::move(sorted);
    }

    // libelf leaves a cut-off section table unread instead of failing; a
    // file cut short must not load as if it were merely stripped.
    void check_section_table(const Elf32_Ehdr* eh) const {
        // A zero offset means the file has no section table. That is legal for an executable, and
        // the image then simply has no symbols.
        if (eh->e_shoff == 0) return;
        if (eh->e_shentsize != sizeof(Elf32_Shdr))
            fail(fmt::format("section header entries of {} bytes, expected {}", eh->e_shentsize, sizeof(Elf32_Shdr)));
        const std::uint64_t end = std::uint64_t(eh->e_shoff) + std::uint64_t(eh->e_shnum) * sizeof(Elf32_Shdr);
        if (end > bytes_.size())
            fail(fmt::format("truncated: the section headers end at byte {} of a {}-byte file", end, bytes_.size()));
    }

    void read_symbols(::Elf* elf, Image& image) const {
        // Kept as the bound for sh_link, the section number that a symbol table gives for its
        // strings.
        std::size_t shnum = 0;
        if (elf_getshdrnum(elf, &shnum) != 0) fail(fmt::format("damaged section count ({})", elf_errmsg(-1)));
        for (::Elf_Scn* scn = elf_nextscn(elf, nullptr); scn; scn = elf_nextscn(elf, scn)) {
            const Elf32_Shdr* shp = elf32_getshdr(scn);
            if (!shp) fail(fmt::format("damaged section header ({})", elf_errmsg(-1)));
            const auto sh = copy_of<Elf32_Shdr>(shp);
            // Only the full symbol table counts; a dynamic one (SHT_DYNSYM) is passed over.
            if (sh.sh_type != SHT_SYMTAB) continue;
            const std::size_t at = elf_ndxscn(scn);
            if (std::uint64_t(sh.sh_offset) + sh.sh_size > bytes_.size())
                fail(fmt::format("truncated: symbol table (section {}) ends at byte {} of a {}-byte file", at,
                                 std::uint64_t(sh.sh_offset) + sh.sh_size, bytes_.size()));
            // Section 0 is the reserved null section, so a link of 0 means that no string table
            // was named.
            if (sh.sh_link == 0 || sh.sh_link >= shnum)
                fail(fmt::format("symbol table (section {}) names no string table", at));
            ::Elf_Scn* strscn = elf_getscn(elf, sh.sh_link);
            const Elf32_Shdr* strshp = strscn ? elf32_getshdr(strscn) : nullptr;
            const auto strsh = strshp ? copy_of<Elf32_Shdr>(strshp) : Elf32_Shdr{};
            if (!strshp || strsh.sh_type != SHT_STRTAB ||
                std::uint64_t(strsh.sh_offset) + strsh.sh_size > bytes_.size())
                fail(fmt::format("symbol table (section {}): damaged string table", at));
            ::Elf_Data* data = elf_getdata(scn, nullptr);
            // No data is acceptable only for a table of size 0; otherwise libelf failed to read
            // it.
            if (!data || !data->d_buf) {
                if (sh.sh_size == 0) continue;
                fail(fmt::format("symbol table (section {}) cannot be read ({})", at, elf_errmsg(-1)));
            }
            // The division drops an incomplete last entry: 40 bytes hold two 16-byte symbols.
            const std::size_t n = data->d_size / sizeof(Elf32_Sym);
            const auto* syms = static_cast<const char*>(data->d_buf);
            // Starts at 1 because entry 0 is the reserved null symbol. An empty table gives n = 0
            // and skips the loop.
            for (std::size_t i = 1; i < n; ++i) {
                const auto s = copy_of<Elf32_Sym>(syms + i * sizeof(Elf32_Sym));
                // libelf returns null for an offset outside the string table. A good pointer lives
                // only as long as the handle, so Symbol keeps the name as its own std::string.
                const char* nm = elf_strptr(elf, sh.sh_link, s.st_name);
                if (!nm) fail(fmt::format("symbol {} of section {} has a name outside its string table", i, at));
                // st_info packs two fields, the binding in the high four bits and the type in the
                // low four: 0x12 is a global (1) function (2). The value is stored with its Thumb
                // bit; Symbol::address() removes it.
                image.symbols.push_back(Symbol{nm, s.st_value, s.st_size, symbol_type(ELF32_ST_TYPE(s.st_info)),
                                               symbol_binding(ELF32_ST_BIND(s.st_info)), s.st_shndx});
            }
        }
    }

    // An own, writable copy, because elf_memory takes a non-const pointer.
    std::vector<std::uint8_t> bytes_;
    std::string name_;
    // Not owned: the caller's region array has to stay alive until run() returns.
    std::span<const Region> memory_;
};

}  // namespace

// A local match is only remembered while the scan goes on for a global or weak one. Those two rank
// equally, so the first in file order wins. The pointer refers into symbols and is invalidated
// when that vector changes.
const Symbol* Image::find(std::string_view name) const {
    const Symbol* local = nullptr;
    for (const Symbol& s : symbols) {
        if (s.name != name || !s.defined() || s.type == SymbolType::File || s.type == SymbolType::Section) continue;
        if (s.binding != SymbolBinding::Local) return &s;
        if (!local) local = &s;
    }
    return local;
}

const Symbol& Image::symbol(std::string_view name) const {
    if (const Symbol* s = find(name)) return *s;
    // The separate wording tells a stripped image from a misspelled name.
    throw Error(file, symbols.empty() ? fmt::format("no symbol {} (the image has no symbol table)", name)
                                      : fmt::format("no symbol {}", name));
}

// Where functions overlap or share an address, the first in file order gives the name. A function
// with value 0x101 and size 0 covers 0x100 and 0x101.
std::string Image::function_at(std::uint32_t pc) const {
    for (const auto& s : symbols) {
        if (s.type != SymbolType::Func || !s.defined()) continue;
        const std::uint32_t a = s.address();
        if (pc >= a && pc < a + std::max<std::uint32_t>(s.size, 2)) return s.name;
    }
    return "";
}

// Copies the intersection of the window with each segment; bytes of mem that no segment covers are
// left as they were. For base 0x1100, a mem of 0x80 bytes and a segment at 0x1000 of 0x200 bytes,
// a is 0x1100 and b is 0x1180: 0x80 bytes go from segment offset 0x100 to mem offset 0.
std::size_t Image::place(std::uint32_t base, std::span<std::uint8_t> mem) const {
    std::size_t copied = 0;
    const std::uint64_t lo = base, hi = lo + mem.size();
    for (const Segment& s : segments) {
        const std::uint64_t a = std::max<std::uint64_t>(lo, s.addr);
        const std::uint64_t b = std::min<std::uint64_t>(hi, std::uint64_t(s.addr) + s.bytes.size());
        if (a >= b) continue;
        std::memcpy(mem.data() + (a - lo), s.bytes.data() + (a - s.addr), b - a);
        copied += b - a;
    }
    return copied;
}

// All four bytes must come from one segment: a word that spans two touching segments gives
// nullopt. The address need not be aligned. Bytes 78 56 34 12 give 0x12345678 whatever the host's
// byte order.
std::optional<std::uint32_t> Image::word(std::uint32_t addr) const {
    for (const Segment& s : segments) {
        if (addr < s.addr || std::uint64_t(addr) + 4 > std::uint64_t(s.addr) + s.bytes.size()) continue;
        const std::uint8_t* p = s.bytes.data() + (addr - s.addr);
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
    }
    return std::nullopt;
}

Image load_bytes(std::span<const std::uint8_t> bytes, const std::string& name, std::span<const Region> memory) {
    return Loader(bytes, name, memory).run();
}

Image load(const std::string& path, std::span<const Region> memory) {
    // No firmware image for a 64 KB flash comes near this; it stops a read
    // of a device file or of some unrelated huge file.
    constexpr std::size_t kMaxFile = 64u << 20;
    std::vector<std::uint8_t> bytes;
    try {
        bytes = read_bounded(path, kMaxFile, "a firmware image");
    } catch (const FileError& e) {
        // Rethrown as this module's Error, with file and problem intact, so that callers need to
        // catch only one type.
        throw Error(e.file(), e.problem());
    }
    try {
        return load_bytes(bytes, path, memory);
    } catch (const std::bad_alloc&) {
        throw Error(path, "out of memory while loading it");
    }
}

const char* to_string(SymbolType t) {
    switch (t) {
    case SymbolType::NoType: return "notype";
    case SymbolType::Object: return "object";
    case SymbolType::Func: return "func";
    case SymbolType::Section: return "section";
    case SymbolType::File: return "file";
    default: return "other";
    }
}

const char* to_string(SymbolBinding b) {
    switch (b) {
    case SymbolBinding::Local: return "local";
    case SymbolBinding::Global: return "global";
    case SymbolBinding::Weak: return "weak";
    default: return "other";
    }
}

}  // namespace sim::elf
