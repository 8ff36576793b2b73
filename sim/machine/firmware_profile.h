// What the simulator knows of the firmware it runs, read from the image's
// symbols: the only place in sim/ that names the firmware's buffers, its
// stack and its functions.
//
//   Camera_Picture          the frame buffer (its size must be kPictureBytes)
//   tempLine                the line buffer
//   __STACK_BASE..__STACK_TOP   the stack, as the linker script lays it out
//   main, Camera_Capture    where the run-time hands over, the capture's entry
//   EnableInterrupts        the frame end: the frame loop re-enables
//                           interrupts right after each capture returns
//
// An image without some of them (a benchmark, a test program, anyone's
// firmware) still runs: what is missing is absent here, and `notes` says
// what follows from it. The RAM an image laid out by the firmware's linker
// script owns is every sized data object it places in SRAM plus its stack
// (__STACK_BASE..__STACK_TOP); any other image owns the SRAM of its own
// segments, and its stack runs from the initial stack pointer (the vector
// table's first word) down to the end of that RAM.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/common/picture.h"
#include "sim/elf/elf_image.h"

namespace sim {

struct MemoryRange {
    std::uint32_t base = 0, size = 0;
    std::uint32_t end() const { return base + size; }
    bool holds(std::uint32_t addr, std::uint32_t len) const { return addr >= base && addr + len <= end(); }
    bool operator==(const MemoryRange&) const = default;
};

struct FirmwareProfile {
    // How the RAM the image owns was found.
    enum class RamSource {
        Symbols,   // its data symbols and the linker's stack symbols
        Sections,  // its own SRAM segments, the stack below the initial SP
        None,      // nothing to go by: no SRAM segment, no stack in SRAM
    };

    std::optional<MemoryRange> frame_buffer;  // only with kPictureBytes
    std::optional<MemoryRange> line_buffer;
    std::optional<MemoryRange> stack;
    std::optional<std::uint32_t> main;
    std::optional<std::uint32_t> capture_entry;
    std::optional<std::uint32_t> frame_end;
    std::vector<MemoryRange> owned_ram;  // the stack included
    RamSource ram_source = RamSource::None;
    std::vector<std::string> notes;  // what is missing, for people

    // Frames can be counted and read.
    bool has_frames() const { return frame_buffer && frame_end; }
};

FirmwareProfile read_profile(const elf::Image& image);

const char* to_string(FirmwareProfile::RamSource s);

}  // namespace sim
