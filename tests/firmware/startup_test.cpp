// Reset to main, the interrupt-mask helpers, faults and the frame loop, run
// on the real image.
#include "fixture.h"

#include <algorithm>

namespace fwtest {
namespace {

TEST(Startup, MainIsEnteredWithTheRoundedStackAndZeroedStatics) {
    Board b;
    EXPECT_EQ(b.m.cpu().reg(13), 0x20001980u) << "4 bytes below __STACK_TOP, on a multiple of 8";
    EXPECT_EQ(b.m.cpu().primask(), 0u);
    // SRAM comes up painted; the run-time zero-fills all 6276 bytes of statics.
    const auto statics = b.m.read_memory(addr::kPicture, 6276);
    EXPECT_TRUE(std::all_of(statics.begin(), statics.end(), [](std::uint8_t v) { return v == 0; }));
    // Its own data, every byte of it, is the image's copy in flash: the
    // segment that runs at __data_start and is loaded elsewhere.
    const std::uint32_t data = b.m.symbol("__data_start"), data_end = b.m.symbol("__data_end");
    const auto seg = std::find_if(b.m.image().segments.begin(), b.m.image().segments.end(),
                                  [&](const sim::elf::Segment& s) { return s.vaddr == data && s.addr != data; });
    ASSERT_NE(seg, b.m.image().segments.end()) << "no .data loaded from flash";
    EXPECT_EQ(seg->filesz, data_end - data);
    EXPECT_EQ(b.m.symbol("__data_load"), seg->addr);
    EXPECT_EQ(b.m.read_memory(data, data_end - data),
              std::vector<std::uint8_t>(seg->bytes.begin(), seg->bytes.begin() + seg->filesz));
    EXPECT_EQ(b.m.read_word(0x20001984), 0x54525354u) << "the signature";
    EXPECT_EQ(b.m.read_word(0x20001988), 0xFFFFFFFFu) << "exit status: still running";
    // The rest is the linker's: the stack top, the statics' base and their size.
    EXPECT_EQ(b.m.read_word(0x2000198C), b.m.symbol("__STACK_TOP"));
    EXPECT_EQ(b.m.read_word(0x20001990), b.m.symbol("__bss_start"));
    EXPECT_EQ(b.m.read_word(0x20001994), b.m.symbol("__bss_end") - b.m.symbol("__bss_start"));
    // The stack below main's frame is untouched.
    EXPECT_EQ(b.m.read_memory(0x20001884, 1)[0], sim::Machine::kPaint);
}

TEST(Startup, ClockSetUpGivesThe50MHzWordAndKeepsThePwmDivider) {
    Board b;
    b.clock_50mhz();
    const std::uint32_t rcc = b.reg(addr::RCC);
    const std::uint32_t fields = 0x07C03FF3;  // SYSDIV USESYSDIV PWRDN OEN BYPASS XTAL OSCSRC IOSCDIS MOSCDIS
    EXPECT_EQ(rcc & fields, kClockWord);
    EXPECT_EQ(rcc & 0x001E0000, 0x078E3AC0u & 0x001E0000) << "USEPWMDIV and PWMDIV as at reset";
    EXPECT_EQ(b.m.read_word(0x20001880), 50'000'000u) << "driverlib's word records the rate";
}

TEST(Startup, CriticalSectionsNest) {
    Board b;
    struct Step { const char* fn; std::uint32_t arg; std::uint32_t result; std::uint32_t primask_after; };
    const Step steps[] = {
        // outer: interrupts were unmasked
        {.fn = "StartCritical", .arg = 0, .result = 0, .primask_after = 1},
        // inner: already masked
        {.fn = "StartCritical", .arg = 0, .result = 1, .primask_after = 1},
        // inner end leaves them masked
        {.fn = "EndCritical", .arg = 1, .result = 0, .primask_after = 1},
        // outer end unmasks
        {.fn = "EndCritical", .arg = 0, .result = 0, .primask_after = 0},
        {.fn = "DisableInterrupts", .arg = 0, .result = 0, .primask_after = 1},
        {.fn = "EnableInterrupts", .arg = 0, .result = 0, .primask_after = 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.fn);
        auto r = b.call(s.fn, {s.arg});
        ASSERT_TRUE(r.returned());
        if (std::string_view(s.fn) == "StartCritical") {
            EXPECT_EQ(r.r0, s.result);
        }
        EXPECT_EQ(b.m.cpu().primask(), s.primask_after);
    }
}

TEST(Startup, WaitForInterruptSleepsUntilAnInterruptIsPending) {
    Board b;
    // Nothing enabled: nothing can ever wake the core, and the run says so.
    EXPECT_EQ(b.call("WaitForInterrupt", {}, 1'000'000).reason, sim::StopReason::Sleeping);

    // An enabled, pending interrupt wakes it even while PRIMASK masks it:
    // WaitForInterrupt returns and the interrupt stays pending.
    Board c;
    c.call("DisableInterrupts");
    c.set_reg(0xE000E100, 1);  // NVIC ISER0: IRQ 0 (GPIO port A)
    c.m.cpu().set_irq_pending(0);
    auto r = c.call("WaitForInterrupt", {}, 1'000'000);
    EXPECT_TRUE(r.returned()) << sim::to_string(r.reason);
    EXPECT_TRUE(c.m.cpu().exception_pending(16));
    EXPECT_EQ(c.m.cpu().exception_number(), 0);
}

// Runs the frame loop from main for `frames` captures in lockstep and
// checks PRIMASK inside each capture and right after each EnableInterrupts.
TEST(FrameLoop, InterruptsAreMaskedForEachCaptureOnly) {
    Board b;
    sim::Cpu& cpu = b.m.cpu();
    const std::uint32_t capture = b.m.symbol("Camera_Capture");
    const std::uint32_t enable = b.m.symbol("EnableInterrupts");
    cpu.add_breakpoint(capture);
    cpu.add_breakpoint(enable);
    std::uint32_t after_enable = 0;
    int captures = 0, enables = 0;
    while (captures < 3) {
        const auto why = b.m.run(100'000'000);
        ASSERT_TRUE(why == sim::StopReason::Breakpoint || why == sim::StopReason::StopAddress) << sim::to_string(why);
        if (cpu.pc() == capture) {
            ++captures;
            EXPECT_EQ(cpu.primask(), 1u) << "capture " << captures;
        } else if (cpu.pc() == enable) {
            ++enables;
            after_enable = cpu.reg(14) & ~1u;
            cpu.add_stop_address(after_enable);
        } else if (cpu.pc() == after_enable) {
            EXPECT_EQ(cpu.primask(), 0u) << "after EnableInterrupts " << enables;
            cpu.remove_stop_address(after_enable);
        }
    }
    EXPECT_EQ(enables, 2);
}

TEST(Faults, ALoadFromAnUnmappedAddressTrapsInHardFaultForEver) {
    Board b;
    // Let the frame loop start, then make the next instruction a load from
    // an address where nothing is mapped.
    b.m.cpu().add_breakpoint(b.m.symbol("Camera_Capture"));
    ASSERT_EQ(b.m.run(100'000'000), sim::StopReason::Breakpoint);
    const std::uint8_t ldr_r0_r1[] = {0x08, 0x68, 0xFE, 0xE7};  // ldr r0, [r1]; b .
    b.m.write_memory(0x20001A00, ldr_r0_r1);
    b.m.cpu().set_reg(1, 0x30000000);
    b.m.cpu().set_reg(15, 0x20001A00);
    b.m.cpu().clear_breakpoints();
    const std::uint32_t frame_end = b.m.symbol("EnableInterrupts");
    b.m.cpu().add_breakpoint(frame_end);

    const auto why = b.m.run(10'000'000);
    EXPECT_EQ(why, sim::StopReason::Trap);
    EXPECT_EQ(b.m.cpu().exception_number(), 3) << "HardFault";
    const auto* sym = b.m.image().find("HardFault_Handler");
    ASSERT_NE(sym, nullptr);
    EXPECT_EQ(b.m.cpu().pc(), sym->address());
    // Nothing leaves the trap: running on never reaches the frame loop.
    b.m.cpu().set_settle_detection(false);
    EXPECT_EQ(b.m.run(1'000'000), sim::StopReason::CycleLimit);
    EXPECT_EQ(b.m.cpu().pc(), sym->address());
}

}  // namespace
}  // namespace fwtest
