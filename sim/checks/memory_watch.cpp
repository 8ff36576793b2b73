#include "sim/checks/memory_watch.h"

#include <algorithm>

namespace sim::checks {

MemoryWatch::MemoryWatch(Machine& m)
    : cpu_(m.cpu()), stack_(m.profile().stack.value_or(MemoryRange{})), owned_(m.profile().owned_ram) {
    m.bus().set_watch_memory(true);
    m.bus().add_observer([this](const Access& a) { on_access(a); }, kObserveSramWrites, &MemoryWatch::quiet, this, &window_);
}

// True when on_access() would change nothing for this write (the core then
// keeps it on its fast path): the stack pointer at or above its lowest
// value so far, and a stack write no lower than the deepest one (nor a new
// overflow), or a write inside one owned range.
bool MemoryWatch::quiet(const void* ctx, std::uint32_t addr, unsigned size) {
    const auto& w = *static_cast<const MemoryWatch*>(ctx);
    const std::uint32_t sp = w.cpu_.reg(13);
    if (sp - kSramBase <= kSramSize) {
        if (!w.lowest_sp_ || sp < *w.lowest_sp_) return false;
        if (addr + size > sp - kPushReach && addr < w.stack_.end())
            return addr >= w.lowest_stack_ && (addr >= w.stack_.base || w.overflow_);
    }
    for (const MemoryRange& r : w.owned_)
        if (r.holds(addr, size)) {
            // The same answer for every write in r while SP >= the lowest SP
            // seen: those below its reach, or above the stack, are no stack
            // writes (the lowest SP only falls, through on_access).
            if (sp - kSramBase <= kSramSize) {
                const std::uint32_t reach = *w.lowest_sp_ - kPushReach;
                const std::uint32_t hi = r.base >= w.stack_.end() ? r.end() : std::min(r.end(), reach);
                if (hi > r.base) w.window_ = {r.base, hi, *w.lowest_sp_};
            }
            return true;
        }
    return false;
}

void MemoryWatch::on_access(const Access& a) {
    if (!a.write || a.addr - kSramBase >= kSramSize) return;
    const std::uint32_t sp = cpu_.reg(13);
    const bool sp_in_sram = sp - kSramBase <= kSramSize;
    if (sp_in_sram && (!lowest_sp_ || sp < *lowest_sp_)) lowest_sp_ = sp;
    if (sp_in_sram && a.addr + a.size > sp - kPushReach && a.addr < stack_.end()) {
        lowest_stack_ = std::min(lowest_stack_, a.addr);
        if (a.addr < stack_.base) overflow_ = true;
        return;
    }
    for (const MemoryRange& r : owned_)
        if (r.holds(a.addr, a.size)) return;
    if (stray_++ == 0) first_ = a;
}

}  // namespace sim::checks
