#include "sim/machine/firmware_profile.h"

#include <fmt/format.h>

#include <algorithm>

namespace sim {

namespace {

bool in_sram(std::uint32_t addr) { return addr - elf::kSram.base < elf::kSram.size; }

std::optional<MemoryRange> object(const elf::Image& image, const char* name) {
    const elf::Symbol* s = image.find(name);
    if (!s || s->size == 0) return std::nullopt;
    return MemoryRange{s->address(), s->size};
}

std::optional<std::uint32_t> function(const elf::Image& image, const char* name) {
    const elf::Symbol* s = image.find(name);
    if (!s || s->type != elf::SymbolType::Func) return std::nullopt;
    return s->address();
}

// The RAM of the image's sized data objects, with the linker's stack (an
// image laid out by the firmware's linker script).
void owned_by_symbols(const elf::Image& image, FirmwareProfile& p) {
    const elf::Symbol* base = image.find("__STACK_BASE");
    const elf::Symbol* top = image.find("__STACK_TOP");
    if (base && top && base->value < top->value && in_sram(base->value) && top->value - elf::kSram.base <= elf::kSram.size)
        p.stack = MemoryRange{base->value, top->value - base->value};
    for (const auto& s : image.symbols)
        if (s.type == elf::SymbolType::Object && s.size && s.defined() && in_sram(s.value))
            p.owned_ram.push_back({s.value, s.size});
    // Without the linker's stack it is not an image of ours: its sections say more.
    if (!p.stack) {
        p.owned_ram.clear();
        return;
    }
    p.owned_ram.push_back(*p.stack);
    p.ram_source = FirmwareProfile::RamSource::Symbols;
}

// The RAM of the image's own SRAM segments.
void owned_by_sections(const elf::Image& image, FirmwareProfile& p) {
    for (const auto& seg : image.segments) {
        const std::uint32_t size = std::max<std::uint32_t>(seg.memsz, std::uint32_t(seg.bytes.size()));
        if (in_sram(seg.vaddr) && size) p.owned_ram.push_back({seg.vaddr, size});
    }
    if (!p.owned_ram.empty()) p.ram_source = FirmwareProfile::RamSource::Sections;
}

// Without the linker's stack symbols: from the initial stack pointer (the
// vector table's first word) down to the end of the highest owned RAM that
// ends below it (a stack inside a section, as with a NOLOAD .stack, takes
// in the RAM below it: its depth is known, an overflow is not).
void stack_below_initial_sp(const elf::Image& image, FirmwareProfile& p) {
    const auto sp = image.word(elf::kFlash.base);
    if (!sp || *sp <= elf::kSram.base || *sp - elf::kSram.base > elf::kSram.size) return;
    std::uint32_t base = elf::kSram.base;
    for (const auto& r : p.owned_ram)
        if (r.end() < *sp) base = std::max(base, r.end());
    p.stack = MemoryRange{base, *sp - base};
    p.owned_ram.push_back(*p.stack);
    if (p.ram_source == FirmwareProfile::RamSource::None) p.ram_source = FirmwareProfile::RamSource::Sections;
}

}  // namespace

FirmwareProfile read_profile(const elf::Image& image) {
    FirmwareProfile p;
    p.frame_buffer = object(image, "Camera_Picture");
    if (p.frame_buffer && p.frame_buffer->size != kPictureBytes) {
        p.notes.push_back(fmt::format("Camera_Picture is {} bytes, not the {} of a {} x {} picture: no frames",
                                      p.frame_buffer->size, kPictureBytes, kPictureWidth, kPictureHeight));
        p.frame_buffer.reset();
    }
    p.line_buffer = object(image, "tempLine");
    p.main = function(image, "main");
    p.capture_entry = function(image, "Camera_Capture");
    p.frame_end = function(image, "EnableInterrupts");
    if (!p.has_frames())
        p.notes.push_back("not the camera firmware (no Camera_Picture frame buffer and EnableInterrupts frame end): "
                          "frames are neither counted nor written");
    owned_by_symbols(image, p);
    if (p.ram_source == FirmwareProfile::RamSource::None) owned_by_sections(image, p);
    if (!p.stack) stack_below_initial_sp(image, p);
    return p;
}

const char* to_string(FirmwareProfile::RamSource s) {
    switch (s) {
        case FirmwareProfile::RamSource::Symbols: return "symbols";
        case FirmwareProfile::RamSource::Sections: return "sections";
        default: return "none";
    }
}

}  // namespace sim
