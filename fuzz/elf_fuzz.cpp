// libFuzzer target: the ELF loader on arbitrary bytes. A damaged file must
// give elf::Error (or load), never a crash, a leak or undefined behaviour;
// what loads must place within the board's memory.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "sim/elf/elf_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const sim::elf::Image img = sim::elf::load_bytes(std::span(data, size), "fuzz.elf");
        static std::array<std::uint8_t, 64 * 1024> flash;
        img.place(sim::elf::kFlash.base, flash);
        for (const auto& s : img.symbols) (void)img.find(s.name);
        (void)img.word(0);
        (void)img.word(4);
    } catch (const sim::elf::Error&) {
    }
    return 0;
}
