// The firmware profile: the facts the simulator takes from the image's
// symbols, checked against the firmware's own layout, and what is left of
// them for an image without those symbols.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/firmware/fixture.h"
#include "sim/machine/firmware_profile.h"

namespace {

using sim::FirmwareProfile;
using sim::MemoryRange;

// The firmware's layout as its linker script asserts it.
constexpr MemoryRange kPicture{0x20000000, 6016}, kTempLine{0x20001780, 256}, kStack{0x20001884, 256},
    kClockRateWord{0x20001880, 4}, kRunTimeData{0x20001984, 20};

// Loads the ELF from disk on each call, so a test can alter the image it gets without affecting
// another.
sim::elf::Image firmware() { return sim::elf::load(fwtest::kFirmware); }

// Looks for an entry equal to r as a whole. A range that merely contains or overlaps r does not
// count, so two neighbours merged into one entry would fail here.
bool owns(const FirmwareProfile& p, MemoryRange r) {
    return std::find(p.owned_ram.begin(), p.owned_ram.end(), r) != p.owned_ram.end();
}

TEST(FirmwareProfile, ReadsTheFirmwaresLayoutFromItsSymbols) {
    const auto image = firmware();
    const FirmwareProfile p = sim::read_profile(image);
    EXPECT_EQ(p.frame_buffer, kPicture);
    EXPECT_EQ(p.line_buffer, kTempLine);
    EXPECT_EQ(p.stack, kStack);
    EXPECT_EQ(p.main, image.symbol("main").address());
    EXPECT_EQ(p.capture_entry, image.symbol("Camera_Capture").address());
    EXPECT_EQ(p.frame_end, image.symbol("EnableInterrupts").address());
    EXPECT_TRUE(p.has_frames());
    EXPECT_EQ(p.ram_source, FirmwareProfile::RamSource::Symbols);
    for (MemoryRange r : {kPicture, kTempLine, kClockRateWord, kStack, kRunTimeData}) {
        SCOPED_TRACE(r.base);
        EXPECT_TRUE(owns(p, r));
    }
    // Together with the five distinct ranges found above, a size of five rules out extra and
    // duplicate entries.
    EXPECT_EQ(p.owned_ram.size(), 5u);
    EXPECT_TRUE(p.notes.empty());
}

TEST(FirmwareProfile, AnImageWithoutTheFirmwaresSymbols) {
    struct Case {
        const char* name;
        // Edits the loaded image in place before the profile is read. A plain function pointer is
        // enough because the lambdas below capture nothing.
        void (*change)(sim::elf::Image&);
        bool frames;                          // has_frames(): the symbols a frame needs are all there
        FirmwareProfile::RamSource source;    // where the image's RAM is taken from
        std::optional<MemoryRange> stack;
    };
    // Where the stack is expected as {0x20000000, 0x1984}, it runs from the start of SRAM up to
    // 0x20001984, which is also the top of kStack (0x20001884 + 256). Only the lower bound is
    // lost.
    const Case cases[] = {
        {.name = "no symbols at all", .change = [](sim::elf::Image& i) { i.symbols.clear(); }, .frames = false,
         .source = FirmwareProfile::RamSource::Sections, .stack = MemoryRange{0x20000000, 0x1984}},
        {.name = "a frame buffer of another size",
         .change =
             [](sim::elf::Image& i) {
                 // The symbol stays and only its size differs from the expected 6016 bytes, so its
                 // presence alone must not make has_frames() true.
                 for (auto& s : i.symbols)
                     if (s.name == "Camera_Picture") s.size = 4096;
             },
         .frames = false, .source = FirmwareProfile::RamSource::Symbols, .stack = kStack},
        {.name = "no frame end",
         .change =
             [](sim::elf::Image& i) {
                 // The profile's frame_end is this function's address, so without the symbol no
                 // frame end can be found.
                 std::erase_if(i.symbols, [](const auto& s) { return s.name == "EnableInterrupts"; });
             },
         .frames = false, .source = FirmwareProfile::RamSource::Symbols, .stack = kStack},
        {.name = "nothing in SRAM and no stack there",
         .change =
             [](sim::elf::Image& i) {
                 i.symbols.clear();
                 std::erase_if(i.segments, [](const auto& seg) { return seg.vaddr >= 0x20000000u; });
                 // The first word of a Cortex-M vector table is the initial stack pointer. Zero
                 // lies outside SRAM, so no stack range can be derived from it either.
                 std::fill_n(i.segments.at(0).bytes.begin(), 4, 0);  // initial stack pointer 0
             },
         .frames = false, .source = FirmwareProfile::RamSource::None, .stack = std::nullopt},
        {.name = "no linker stack symbols",
         .change =
             [](sim::elf::Image& i) {
                 // Frames do not depend on this symbol, but the RAM source and the stack range do:
                 // both fall back, and notes is still expected to be empty.
                 std::erase_if(i.symbols, [](const auto& s) { return s.name == "__STACK_BASE"; });
             },
         .frames = true, .source = FirmwareProfile::RamSource::Sections, .stack = MemoryRange{0x20000000, 0x1984}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Loaded anew for each case, since change() modifies it and the edits must not add up.
        auto image = firmware();
        c.change(image);
        const FirmwareProfile p = sim::read_profile(image);
        EXPECT_EQ(p.has_frames(), c.frames);
        EXPECT_EQ(p.notes.empty(), c.frames) << "a missing piece is explained";
        EXPECT_EQ(p.ram_source, c.source);
        EXPECT_EQ(p.stack, c.stack);
    }
}

}  // namespace
