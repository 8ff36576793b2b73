// A pretend Cortex-M for the server tests: 4 KB of "flash" at 0, 8 KB of
// RAM at 0x20000000, and a "program" in which every instruction is 2 bytes
// long and the one at kStoreInsn stores to kStoreAddr. Breakpoints,
// watchpoints, halt requests and an exit address behave as a simulator's.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "sim/gdb/target.h"

namespace fake {

using namespace sim::gdb;

inline constexpr std::uint32_t kFlashSize = 0x1000, kRamBase = 0x20000000, kRamSize = 0x2000;
inline constexpr std::uint32_t kStoreInsn = 0x300, kStoreAddr = 0x20000100;

// resume() runs on the server's session thread while a test watches from its own, so the fields
// polled during a run are atomic. The plain ones, such as regs, ram and the point sets, may be
// touched by a test only while the target is halted or after its session has ended.
class FakeTarget : public Target {
public:
    FakeTarget() {
        // Stop replies in the tests carry these start values low byte first: sp 0x20001980 reads
        // as 80190020 and pc 0x100 as 00010000.
        regs[reg::sp] = regs[reg::msp] = 0x20001980;
        regs[reg::pc] = 0x100;
        regs[reg::xpsr] = 0x01000000;
        regs[reg::primask] = 1;
        for (std::size_t i = 0; i < flash.size(); ++i) flash[i] = std::uint8_t(i);
    }

    bool read_register(unsigned r, std::uint32_t& v) override {
        if (!is_register(r)) return false;
        v = regs[r];
        return true;
    }
    bool write_register(unsigned r, std::uint32_t v) override {
        if (!is_register(r)) return false;
        regs[r] = v;
        return true;
    }
    // The range is copied whole or not at all, because at() gives null as soon as one byte of it
    // lies outside flash or RAM.
    bool read_memory(std::uint32_t a, std::uint8_t* out, std::size_t n) override {
        std::uint8_t* p = at(a, n);
        if (!p) return false;
        std::memcpy(out, p, n);
        return true;
    }
    bool write_memory(std::uint32_t a, const std::uint8_t* in, std::size_t n) override {
        std::uint8_t* p = at(a, n);
        if (!p) return false;
        std::memcpy(p, in, n);
        return true;
    }

    StopReason resume(ResumeMode mode) override {
        ++resumes;
        // A step runs one instruction with the watches off and looks at no breakpoint, so it can
        // carry the program over a watched store on which a continue would stop again and again.
        if (mode == ResumeMode::Step) {
            execute(false);
            return {StopKind::Step};
        }
        running = true;
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The first pass skips the breakpoint test, so a continue from a breakpoint's own address
        // moves off it instead of stopping there at once.
        for (bool first = true;; first = false) {
            if (halt_requested()) {
                running = false;
                return {StopKind::Interrupted};
            }
            std::uint32_t pc = regs[reg::pc];
            if (!first && (sw.count(pc) || hw.count(pc))) {
                running = false;
                StopReason s{StopKind::Breakpoint};
                s.breakpoint = sw.count(pc) ? BreakKind::Software : BreakKind::Hardware;
                return s;
            }
            if (pc == exit_pc) {
                running = false;
                StopReason s{StopKind::Exited};
                s.exit_code = exit_code;
                s.message = end_message;
                // Without a message an exit leaves the session open, so a test can go on asking
                // questions after it.
                s.ends_session = !end_message.empty();
                return s;
            }
            if (auto hit = execute()) {
                running = false;
                return *hit;
            }
            if (std::chrono::steady_clock::now() > give_up) {
                running = false;
                return {StopKind::Trap};  // a test forgot to stop us
            }
        }
    }

    bool set_breakpoint(BreakKind k, std::uint32_t a, std::uint32_t) override {
        ++point_sets;
        // An address already held needs no further comparator, so it is accepted even when both
        // are in use.
        if (k == BreakKind::Hardware && hw.size() >= 2 && !hw.count(a)) return false;  // two comparators
        (k == BreakKind::Software ? sw : hw).insert(a);
        return true;
    }
    bool clear_breakpoint(BreakKind k, std::uint32_t a, std::uint32_t) override {
        (k == BreakKind::Software ? sw : hw).erase(a);
        return true;
    }
    bool set_watchpoint(WatchKind k, std::uint32_t a, std::uint32_t n) override {
        ++point_sets;
        watches.emplace(k, a, n);
        return true;
    }
    bool clear_watchpoint(WatchKind k, std::uint32_t a, std::uint32_t n) override {
        watches.erase({k, a, n});
        return true;
    }
    void kill() override { ++kills; }
    void detach() override { ++detaches; }
    bool reset() override {
        regs[reg::pc] = 0x100;
        ++resets;
        return true;
    }

    // A monitor command of the target's own: "echo TEXT" says TEXT.
    std::optional<std::string> monitor(std::string_view c) override {
        // Returning nullopt tells the server that the command is not the target's, while an empty
        // string would count as an answer.
        if (c.rfind("echo ", 0) != 0) return std::nullopt;
        return std::string(c.substr(5)) + "\n";
    }
    std::string monitor_help() const override { return "  echo TEXT           says TEXT\n"; }

    std::array<std::uint32_t, 32> regs{};
    std::array<std::uint8_t, kFlashSize> flash{};
    std::array<std::uint8_t, kRamSize> ram{};
    std::set<std::uint32_t> sw, hw;
    std::set<std::tuple<WatchKind, std::uint32_t, std::uint32_t>> watches;
    std::uint32_t exit_pc = 0xFFFFFFFF;
    int exit_code = 0;
    std::string end_message;  // not empty: reaching exit_pc ends the run (and the session) with this line
    std::atomic<bool> running{false};
    std::atomic<int> kills{0}, detaches{0}, resets{0}, resumes{0};
    int point_sets = 0;  // calls of set_breakpoint and set_watchpoint

private:
    std::uint8_t* at(std::uint32_t a, std::size_t n) {
        // The sum is taken in 64 bits: in 32 bits 0xFFFFFFFF + 2 would wrap to 1 and pass for a
        // flash range.
        if (std::uint64_t(a) + n <= kFlashSize) return &flash[a];
        if (a >= kRamBase && std::uint64_t(a) + n <= std::uint64_t(kRamBase) + kRamSize) return &ram[a - kRamBase];
        return nullptr;
    }

    // One "instruction": a store at kStoreInsn, nothing elsewhere. A
    // watched store stops before it takes effect, with pc still at it.
    std::optional<StopReason> execute(bool watch = true) {
        std::uint32_t pc = regs[reg::pc];
        if (pc == kStoreInsn && watch) {
            for (auto& [k, a, n] : watches) {
                // The stored byte only has to lie inside the watched range: 4 bytes at 0x200000FE
                // reach up to 0x20000101 and so catch the store at 0x20000100. Read watches are
                // passed over, since the program loads nothing.
                if (k != WatchKind::Read && kStoreAddr >= a && kStoreAddr < a + n) {
                    StopReason s{StopKind::Watchpoint};
                    s.watch = k;
                    s.data_addr = kStoreAddr;
                    return s;
                }
            }
        }
        // The program is a loop: after 0xFFE pc returns to 0x100, so a continue passes kStoreInsn
        // once in every lap until something stops it.
        regs[reg::pc] = pc + 2 >= kFlashSize ? 0x100 : pc + 2;
        // Flipping a bit makes a completed store visible: the byte starts at 0 and becomes 1 after
        // the first one.
        if (pc == kStoreInsn) ram[kStoreAddr - kRamBase] ^= 1;
        return std::nullopt;
    }
};

}  // namespace fake
