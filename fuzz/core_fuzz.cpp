// libFuzzer target: the Cortex-M3 core and the board's devices on arbitrary
// code. The input is placed in flash (after a vector table) and in SRAM;
// the board runs it for a bounded number of cycles. Whatever the bytes,
// the simulator must not crash: bad code faults as the silicon would
// (HardFault, lockup), and peripheral accesses reach the device models.
//
// Input: byte 0 chooses the start (bit 0: SRAM, else flash), skipping
// (bit 1), and where the exception vectors point (bit 2: into the code,
// else at a branch to itself); the rest is the code.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sim/machine/machine.h"

namespace {

constexpr std::uint32_t kCodeOffset = 0x100;
constexpr std::uint64_t kCycles = 20'000;

void put_word(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static sim::Machine m(sim::MachineConfig{.board = {}, .skip = true});
    if (size < 1) return 0;
    const std::uint8_t mode = data[0];
    const std::uint8_t* code = data + 1;
    const std::size_t n = std::min<std::size_t>(size - 1, 4096);

    m.reset();
    m.cpu().set_skip(mode & 2);
    auto& flash = m.bus().flash;
    auto& sram = m.bus().sram;
    std::memcpy(flash.data() + kCodeOffset, code, n);
    std::memcpy(sram.data() + kCodeOffset, code, n);
    put_word(&flash[0xF0], 0xE7FEE7FE);  // b . ; b .
    put_word(&flash[0], sim::kSramBase + sim::kSramSize);
    put_word(&flash[4], ((mode & 1) ? sim::kSramBase : 0) + kCodeOffset + 1);
    for (unsigned v = 2; v < 60; ++v) {
        const std::uint32_t into_code = kCodeOffset + 2 * (n ? code[v % n] : 0);
        put_word(&flash[v * 4], ((mode & 4) ? into_code : 0xF0) | 1);
    }
    m.cpu().invalidate_code();
    m.cpu().reset();
    std::uint64_t left = kCycles;
    while (left > 0) {
        const std::uint64_t before = m.clock().cycles;
        const sim::StopReason why = m.run(left);
        const std::uint64_t used = m.clock().cycles - before;
        left = used >= left ? 0 : left - used;
        // A stop that the harness can step over goes on; any other ends the run.
        if (why != sim::StopReason::BkptInstruction && why != sim::StopReason::StopAddress) break;
        if (m.cpu().step() != sim::StopReason::Step) break;
    }
    return 0;
}
