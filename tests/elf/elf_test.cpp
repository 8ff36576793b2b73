// The firmware image loader: the real image, a small linked test program,
// and a table of damaged files made from it.
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/elf/elf_image.h"

namespace {

using sim::elf::Error;
using sim::elf::Image;
using sim::elf::SymbolBinding;
using sim::elf::SymbolType;
using Bytes = std::vector<std::uint8_t>;

// Checks what the ELF loader makes of three kinds of input: the built firmware, a small linked
// fixture program, and broken copies of that fixture. The firmware tests load from disk and
// compare segments and symbols with fixed addresses and with the flat binary. The fixture tests
// read the file into a byte vector before each test, edit its headers in place through struct
// references, and hand the vector to the loader. A table pairs each edit with the error text it
// must give, and a sweep over prefixes and header bytes accepts either a load or the loader's own
// Error. The files must have been built beforehand.
Bytes read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::string kFirmware = std::string(TESSMERE_BUILD_DIR) + "/tessmere.elf";

// ---- the real firmware image ------------------------------------------

TEST(ElfFirmware, LoadsWithTheBoardMemoryMapAndSymbols) {
    // Being an ASSERT, this ends the test before the load, so an unbuilt tree shows the hint to
    // build and not an exception from the loader.
    ASSERT_TRUE(std::filesystem::exists(kFirmware)) << kFirmware << " is missing: build the firmware first (make firmware)";
    const Image img = sim::elf::load(kFirmware);

    // Vector table: initial stack pointer and the reset entry.
    EXPECT_EQ(img.word(0), 0x20001984u);
    // The vector is compared with the symbol's raw value, not with address(), because both carry
    // the Thumb bit.
    EXPECT_EQ(img.word(4), img.symbol("Reset_Handler").value);
    // The ELF entry point is a Thumb function in flash.
    EXPECT_EQ(img.entry & 1u, 1u);
    // The entry has its low bit set, so it is matched against the raw value of function symbols;
    // address() has that bit removed and would never match.
    bool entry_named = false;
    for (const auto& s : img.symbols) entry_named |= s.type == SymbolType::Func && s.value == img.entry;
    EXPECT_TRUE(entry_named) << std::hex << img.entry;

    const auto& pic = img.symbol("Camera_Picture");
    EXPECT_EQ(pic.address(), 0x20000000u);
    EXPECT_EQ(pic.size, 6016u);
    EXPECT_EQ(pic.type, SymbolType::Object);
    EXPECT_EQ(pic.binding, SymbolBinding::Global);
    // 6016 is 0x1780, so the line buffer starts at 0x20001780, directly behind the picture, and
    // ends at 0x20001880. Something placed between the two arrays would break this check.
    EXPECT_EQ(img.symbol("tempLine").address(), 0x20000000u + 6016u);
    EXPECT_EQ(img.symbol("tempLine").size, 256u);

    for (const char* fn : {"Camera_Capture", "Camera_Init", "I2C_Send1", "I2C_Send2", "I2C_Send3", "PWM1_Init",
                           "StartCritical", "EndCritical", "main"}) {
        SCOPED_TRACE(fn);
        const auto& s = img.symbol(fn);
        EXPECT_EQ(s.type, SymbolType::Func);
        EXPECT_EQ(s.value & 1u, 1u);
        // The line before has shown that bit 0 is set, so subtracting 1 is the same as clearing
        // the Thumb bit.
        EXPECT_EQ(s.address(), s.value - 1);
        // 0x10000 is the end of the 64 KB flash, so a function linked to run from SRAM fails here.
        EXPECT_LT(s.address(), 0x10000u);
        EXPECT_GT(s.size, 0u);
        // Every address of its code names it; the one past its end does not.
        EXPECT_EQ(img.function_at(s.address()), fn);
        EXPECT_EQ(img.function_at(s.address() + s.size - 1), fn);
        // The end is exclusive: a function at 0x10 with size 4 owns 0x10 to 0x13, and 0x14 belongs
        // to whatever follows it.
        EXPECT_NE(img.function_at(s.address() + s.size), fn);
    }
    EXPECT_EQ(img.function_at(0x20000000u), "");  // data, not code
    // The binding has to survive loading as it stands in the file: weak here, local for the next
    // handler, though both can be looked up by name.
    EXPECT_EQ(img.symbol("GPIOPortA_Handler").binding, SymbolBinding::Weak);
    EXPECT_EQ(img.symbol("HardFault_Handler").binding, SymbolBinding::Local);
    EXPECT_THROW(img.symbol("No_Such_Function"), Error);
}

TEST(ElfFirmware, FlashContentsMatchTheBinaryImage) {
    // objcopy's flat binary of the same link is an independent view of what
    // flash holds: code, the vector table and the initial values of .data.
    const Bytes bin = read_all(std::string(TESSMERE_BUILD_DIR) + "/tessmere.bin");
    ASSERT_FALSE(bin.empty()) << "tessmere.bin is missing: build the firmware first (make firmware)";
    const Image img = sim::elf::load(kFirmware);
    // The 0xEE filler tells bytes that were placed from bytes that were left alone. With buffers
    // of zeros, the zero-fill check below would pass even if nothing had been written.
    std::vector<std::uint8_t> flash(64 * 1024, 0xEE), sram(8 * 1024, 0xEE);
    img.place(sim::elf::kFlash.base, flash);
    img.place(sim::elf::kSram.base, sram);
    // std::equal takes its length from the binary alone, so this bound keeps it from reading past
    // the end of the flash buffer.
    ASSERT_LE(bin.size(), flash.size());
    EXPECT_TRUE(std::equal(bin.begin(), bin.end(), flash.begin()));
    // The zero-filled storage (frame buffer, line buffer, stack) is loaded
    // as zeros from the start of SRAM.
    const auto& stack_end = img.symbol("tempLine");
    // The count is an offset from the start of SRAM: 0x1780 + 256 = 6272 bytes, through the end of
    // tempLine. ASSERT stops at the first wrong byte, which avoids thousands of failure lines.
    for (std::uint32_t a = 0; a < stack_end.address() + stack_end.size - 0x20000000u; ++a) ASSERT_EQ(sram[a], 0) << a;
}

// ---- the linked test program ------------------------------------------

class ElfFixture : public ::testing::Test {
public:
    // GoogleTest builds a new fixture object for each test, so an edit made to bytes in one test
    // can't reach another. The size check makes sure there is a whole file header for ehdr() to
    // refer to; if it fails, the test body is not run.
    void SetUp() override {
        bytes = read_all(ELF_FIXTURE);
        ASSERT_GT(bytes.size(), sizeof(Elf32_Ehdr)) << ELF_FIXTURE << " was not built";
    }
    // The reference points into bytes itself, so writing to a field edits the image that load()
    // will parse. Anything that reallocates the vector leaves earlier references dangling; take
    // them again after a resize or an assign.
    Elf32_Ehdr& ehdr() { return *reinterpret_cast<Elf32_Ehdr*>(bytes.data()); }
    // The table is found through the current e_phoff and i is not checked, so after an edit that
    // moves e_phoff this no longer reaches the real program headers.
    Elf32_Phdr& phdr(int i) { return *reinterpret_cast<Elf32_Phdr*>(bytes.data() + ehdr().e_phoff + i * sizeof(Elf32_Phdr)); }
    Elf32_Shdr& shdr(int i) { return *reinterpret_cast<Elf32_Shdr*>(bytes.data() + ehdr().e_shoff + i * sizeof(Elf32_Shdr)); }
    // Returns the index of the first section of that type, or -1. The result needs checking before
    // it goes to shdr(), which does no bounds check.
    int section_of_type(std::uint32_t type) {
        for (int i = 0; i < ehdr().e_shnum; ++i)
            if (shdr(i).sh_type == type) return i;
        return -1;
    }
    // The name given here is what error messages start with, so the expected texts in this file
    // depend on it.
    Image load() { return sim::elf::load_bytes(bytes, "fixture.elf"); }
    Bytes bytes;
};

TEST_F(ElfFixture, SegmentsByLoadAddressWithZeroFillInSram) {
    const Image img = load();
    ASSERT_EQ(img.segments.size(), 4u);
    // Sorted by load address: code, .data's image in flash, .bss, .ramcode.
    EXPECT_EQ(img.segments[0].addr, 0x00000000u);
    EXPECT_EQ(img.segments[0].bytes.size(), 0x1Au);
    const auto& data = img.segments[1];
    EXPECT_EQ(data.addr, 0x1Au);
    // The two addresses differ for initialised data: it is stored in flash at 0x1A, right behind
    // the 26 bytes of code, and runs at 0x20000040.
    EXPECT_EQ(data.vaddr, 0x20000040u);
    EXPECT_EQ(data.bytes, (Bytes{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x0D, 0xF0, 0xFE, 0xCA}));
    EXPECT_EQ(img.segments[2].addr, 0x20000000u);
    // Zero-initialised storage comes back as 64 real zero bytes, so place() can copy it like the
    // contents of other segments.
    EXPECT_EQ(img.segments[2].bytes, Bytes(64, 0));
    const auto& ram = img.segments[3];
    EXPECT_EQ(ram.addr, 0x20001000u);
    // filesz keeps the length stored in the file, while bytes has the full memory size: 4 bytes
    // from the file and 28 of zero fill make 32.
    EXPECT_EQ(ram.filesz, 4u);
    Bytes want(32, 0);
    want[0] = want[1] = want[2] = want[3] = 0xA5;
    EXPECT_EQ(ram.bytes, want);

    std::vector<std::uint8_t> flash(64 * 1024, 0xEE), sram(8 * 1024, 0xEE);
    // place() returns how many bytes landed in the given region: 26 of code and 12 of data here,
    // then 64 and 32 for SRAM. Segments belonging to the other region are passed over.
    EXPECT_EQ(img.place(0, flash), 0x1Au + 12u);
    EXPECT_EQ(img.place(0x20000000u, sram), 64u + 32u);
    EXPECT_EQ(flash[0x1A], 0x44);
    EXPECT_EQ(flash[0x1A + 12], 0xEE) << "nothing beyond the segments";
    EXPECT_EQ(sram[0x40], 0xEE) << ".data runs there, but is loaded in flash";
    // Offset 0x1004 is the first zero-filled byte after the four stored ones, and 0x1020 is the
    // first byte past the 32-byte segment, which must keep its filler.
    EXPECT_EQ(sram[0x1004], 0x00);
    EXPECT_EQ(sram[0x1020], 0xEE);
}

TEST_F(ElfFixture, EntryVectorAndSymbols) {
    const Image img = load();
    EXPECT_EQ(img.entry, 0x09u);
    EXPECT_EQ(img.word(0), 0x20002000u);
    EXPECT_EQ(img.word(4), 0x09u);
    EXPECT_EQ(img.word(0x20001000u), 0xA5A5A5A5u);
    // Bytes 0x1A and 0x1B do exist, at the start of the next segment, but a word is not put
    // together from two segments: the result is empty.
    EXPECT_FALSE(img.word(0x18));  // the last word would straddle the end of the code

    struct Want {
        const char* name;
        std::uint32_t address, size;
        SymbolType type;
        SymbolBinding binding;
    };
    const Want table[] = {
        {.name = "reset", .address = 0x08, .size = 8, .type = SymbolType::Func, .binding = SymbolBinding::Global},
        {.name = "add_one", .address = 0x10, .size = 4, .type = SymbolType::Func, .binding = SymbolBinding::Global},
        {.name = "hook", .address = 0x14, .size = 2, .type = SymbolType::Func, .binding = SymbolBinding::Weak},
        {.name = "table", .address = 0x20000040, .size = 8, .type = SymbolType::Object,
         .binding = SymbolBinding::Global},
        {.name = "buffer", .address = 0x20000000, .size = 64, .type = SymbolType::Object,
         .binding = SymbolBinding::Global},
        {.name = "vectors", .address = 0x00, .size = 8, .type = SymbolType::Object, .binding = SymbolBinding::Global},
        {.name = "count", .address = 0x20000048, .size = 4, .type = SymbolType::Object,
         .binding = SymbolBinding::Global},  // the global before the local
        {.name = "__stack_top", .address = 0x20002000, .size = 0, .type = SymbolType::NoType,
         .binding = SymbolBinding::Global},
    };
    for (const Want& w : table) {
        SCOPED_TRACE(w.name);
        // find() reports a missing name with a null pointer, where symbol() throws; the ASSERT
        // protects the dereferences below.
        const auto* s = img.find(w.name);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->address(), w.address);
        EXPECT_EQ(s->size, w.size);
        EXPECT_EQ(s->type, w.type);
        EXPECT_EQ(s->binding, w.binding);
        // Function symbols have the Thumb bit in their raw value: reset is at 0x08 with value
        // 0x09. For data symbols only address() is checked.
        if (w.type == SymbolType::Func) {
            EXPECT_EQ(s->value, w.address | 1u);
        }
    }
    // Two symbols share this name, one global and one local. Both stay in the list, although the
    // lookup above returned the global one.
    int counts = 0;
    for (const auto& s : img.symbols) counts += s.name == "count";
    EXPECT_EQ(counts, 2);
    try {
        img.symbol("nothing");
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "fixture.elf: no symbol nothing");
    }
}

TEST_F(ElfFixture, StrippedImageLoadsWithoutSymbols) {
    const int symtab = section_of_type(SHT_SYMTAB);
    ASSERT_GE(symtab, 0);
    // Changing the type hides the table from a loader that looks for it by type, without moving a
    // byte, so the offsets in the other headers stay valid.
    shdr(symtab).sh_type = SHT_PROGBITS;
    const Image img = load();
    EXPECT_TRUE(img.symbols.empty());
    // Segments are described by the program headers, so losing the symbols must not change their
    // number.
    EXPECT_EQ(img.segments.size(), 4u);
    EXPECT_THROW(img.symbol("reset"), Error);
}

// ---- damaged files -----------------------------------------------------

struct Damage {
    // Also serves as the test's name once other characters have become underscores, so two entries
    // must not differ in punctuation alone.
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each gets the
    // fixture after SetUp has filled bytes.
    void (*apply)(ElfFixture&);
    const char* message;  // a part of the error
};

// The numbers sit just over a limit or wrap around it. Cutting the file to 0x1010 leaves 4112
// bytes where segment 0 needs 4122. Loading 26 bytes at 0xFFF0 would end at 0x1000A, past flash,
// and at 0xFFFFFFF0 the end wraps to 0x0A in 32 bits, which a careless comparison would accept. A
// memory size of 0x2000 from 0x20001000 reaches 0x20003000.
const Damage kDamage[] = {
    {"empty", [](ElfFixture& f) { f.bytes.clear(); }, "not an ELF file"},
    {"text", [](ElfFixture& f) { f.bytes.assign({'h', 'e', 'l', 'l', 'o', '\n'}); }, "not an ELF file"},
    {"cut in the identification", [](ElfFixture& f) { f.bytes.resize(10); }, "truncated"},
    {"cut in the file header", [](ElfFixture& f) { f.bytes.resize(40); }, "truncated"},
    {"64-bit", [](ElfFixture& f) { f.bytes[EI_CLASS] = ELFCLASS64; }, "wrong class: 64-bit"},
    {"no class", [](ElfFixture& f) { f.bytes[EI_CLASS] = ELFCLASSNONE; }, "wrong class"},
    {"big-endian", [](ElfFixture& f) { f.bytes[EI_DATA] = ELFDATA2MSB; }, "wrong data encoding: big-endian"},
    {"x86-64", [](ElfFixture& f) { f.ehdr().e_machine = EM_X86_64; }, "wrong machine: x86-64"},
    {"RISC-V", [](ElfFixture& f) { f.ehdr().e_machine = EM_RISCV; }, "wrong machine: RISC-V"},
    {"relocatable", [](ElfFixture& f) { f.ehdr().e_type = ET_REL; }, "wrong type: a relocatable object"},
    {"shared object", [](ElfFixture& f) { f.ehdr().e_type = ET_DYN; }, "wrong type: a shared object"},
    {"no program headers", [](ElfFixture& f) { f.ehdr().e_phnum = 0; }, "no program headers"},
    {"program headers past the end", [](ElfFixture& f) { f.ehdr().e_phoff = std::uint32_t(f.bytes.size() - 40); }, "truncated: the program headers"},
    {"odd program header size", [](ElfFixture& f) { f.ehdr().e_phentsize = 28; }, "program header entries of 28 bytes"},
    {"no loadable segment",
     [](ElfFixture& f) {
         // The headers are still present and well formed, so this reaches a different check from
         // the entry that sets their count to zero.
         for (int i = 0; i < f.ehdr().e_phnum; ++i) f.phdr(i).p_type = PT_NOTE;
     },
     "no loadable segment"},
    {"segment cut short", [](ElfFixture& f) { f.bytes.resize(0x1010); }, "truncated: segment 0 (load address 0x00000000, 26 bytes) needs bytes 4096 to 4122"},
    {"segment data past the end", [](ElfFixture& f) { f.phdr(3).p_offset = 0x7FFFFFF0; }, "truncated: segment 3"},
    {"segment outside memory", [](ElfFixture& f) { f.phdr(0).p_paddr = 0x30000000; },
     "segment 0 (load address 0x30000000, 26 bytes) lies outside flash (0x00000000-0x0000ffff) and SRAM (0x20000000-0x20001fff)"},
    {"segment across the end of flash", [](ElfFixture& f) { f.phdr(0).p_paddr = 0xFFF0; }, "load address 0x0000fff0, 26 bytes) lies outside"},
    {"segment across the end of SRAM", [](ElfFixture& f) { f.phdr(3).p_paddr = 0x20001FFE; }, "lies outside"},
    {"segment at the top of the address space", [](ElfFixture& f) { f.phdr(0).p_paddr = 0xFFFFFFF0; }, "lies outside"},
    {"zero fill past the end of SRAM", [](ElfFixture& f) { f.phdr(3).p_memsz = 0x2000; }, "zero fill to 0x20003000 runs past the end of SRAM"},
    {"memory size past the end of flash", [](ElfFixture& f) { f.phdr(0).p_memsz = 0x10001; },
     "segment 0 (load address 0x00000000, 26 bytes): its memory size 65537 runs past the end of flash"},
    {"run address outside memory", [](ElfFixture& f) { f.phdr(1).p_vaddr = 0x30000000; },
     "segment 1 (load address 0x0000001a, 12 bytes): it runs at 0x30000000 (12 bytes), outside flash"},
    {"file size above memory size", [](ElfFixture& f) { f.phdr(1).p_memsz = 2; }, "segment 1 (load address 0x0000001a, 12 bytes): file size 12 exceeds memory size 2"},
    {"overlapping segments", [](ElfFixture& f) { f.phdr(1).p_paddr = 0x10; }, "segments 0 and 1 overlap at 0x00000010"},
    {"symbol table past the end",
     [](ElfFixture& f) { f.shdr(f.section_of_type(SHT_SYMTAB)).sh_offset = std::uint32_t(f.bytes.size() - 8); },
     "truncated: symbol table"},
    {"symbol table without strings", [](ElfFixture& f) { f.shdr(f.section_of_type(SHT_SYMTAB)).sh_link = 0; }, "names no string table"},
    {"symbol name out of range",
     [](ElfFixture& f) {
         auto& st = f.shdr(f.section_of_type(SHT_SYMTAB));
         // Only the name offset of entry 3 is changed; the table itself stays in bounds, so the
         // error has to come from the check on each symbol's name.
         reinterpret_cast<Elf32_Sym*>(f.bytes.data() + st.sh_offset)[3].st_name = 0x7FFFFFFF;
     },
     "symbol 3 of section"},
};

// ElfFixture already derives from testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would add a second Test base.
class ElfDamaged : public ElfFixture, public ::testing::WithParamInterface<Damage> {};

TEST_P(ElfDamaged, FailsWithAClearMessage) {
    GetParam().apply(*this);
    try {
        load();
        FAIL() << "loaded a damaged file";
    } catch (const Error& e) {
        EXPECT_EQ(e.file(), "fixture.elf");
        // rfind with position 0 tests for a prefix: the message must begin with the file name, not
        // just contain it.
        EXPECT_EQ(std::string(e.what()).rfind("fixture.elf: ", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ElfDamaged, ::testing::ValuesIn(kDamage), [](const auto& info) {
    // GoogleTest takes only letters, digits and underscores in parameter names, so "64-bit"
    // becomes "64_bit".
    std::string n = info.param.name;
    for (char& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return n;
});

// Every truncation, and every header byte set to a few extreme values,
// either loads or fails with an Error (run it under the sanitizers).
TEST_F(ElfFixture, DamageNeverEscapesAsAnythingButAnError) {
    const Bytes good = bytes;
    int loaded = 0, refused = 0;
    // Only the loader's own Error counts as a refusal. Another exception leaves the lambda and
    // fails the test.
    auto attempt = [&](const Bytes& b) {
        try {
            sim::elf::load_bytes(b, "x.elf");
            ++loaded;
        } catch (const Error&) {
            ++refused;
        }
    };
    for (std::size_t n = 0; n < good.size(); ++n) attempt(Bytes(good.begin(), good.begin() + n));
    const Elf32_Ehdr& eh = *reinterpret_cast<const Elf32_Ehdr*>(good.data());
    std::vector<std::size_t> spots;
    // One index runs over two tables: values below the size of the file header are offsets as they
    // stand, and the rest are shifted to start at e_phoff, wherever the program headers lie.
    for (std::size_t i = 0; i < sizeof(Elf32_Ehdr) + eh.e_phnum * sizeof(Elf32_Phdr); ++i)
        spots.push_back(i < sizeof(Elf32_Ehdr) ? i : eh.e_phoff + i - sizeof(Elf32_Ehdr));
    for (std::size_t i = 0; i < std::size_t(eh.e_shnum) * sizeof(Elf32_Shdr); ++i) spots.push_back(eh.e_shoff + i);
    for (std::size_t at : spots)
        for (std::uint8_t v : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
            // Starting from the intact image each time keeps the damage to a single byte, so
            // failures don't depend on the byte tried before.
            Bytes b = good;
            b[at] = v;
            attempt(b);
        }
    EXPECT_EQ(loaded + refused, int(good.size() + spots.size() * 5));
    // Some of these changes do no harm, such as writing the value a byte already has. If none
    // loaded, the sweep would be testing nothing but refusals.
    EXPECT_GT(loaded, 0);
    EXPECT_GE(refused, int(good.size()));  // every proper prefix is refused
}

TEST(ElfFiles, MissingAndUnreadableFiles) {
    const std::string missing = ::testing::TempDir() + "/no-such-image.elf";
    try {
        sim::elf::load(missing);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), missing + ": not found");
    }
    try {
        // A directory exists but has no contents to read as a file, so it must give a different
        // problem from the missing path above.
        sim::elf::load(::testing::TempDir());
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.file(), ::testing::TempDir());
        EXPECT_NE(e.problem().find("cannot read"), std::string::npos) << e.what();
    }
    try {  // an endless input is read only as far as the limit
        sim::elf::load("/dev/zero");
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "/dev/zero: larger than the 64 MB a firmware image may be");
    }
}

}  // namespace
