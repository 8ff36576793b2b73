// The board's address map: flash, SRAM, their bit-band aliases and the
// peripheral windows. The core sends every load, store and fetch through
// here; flash and SRAM are plain arrays so the core may also reach them
// directly on its fast path.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../common/clock.h"
#include "device.h"

namespace sim {

inline constexpr std::uint32_t kFlashBase = 0x00000000, kFlashSize = 64 * 1024;
inline constexpr std::uint32_t kSramBase = 0x20000000, kSramSize = 8 * 1024;
inline constexpr std::uint32_t kSramBitBand = 0x22000000, kPeriphBitBand = 0x42000000;
inline constexpr std::uint32_t kPeriphBase = 0x40000000;

// One access as seen from the bus, for tests, traces and the memory watch.
struct Access {
    std::uint32_t addr;
    std::uint32_t value;
    std::uint8_t size;   // 1, 2, 4
    bool write;
    std::uint32_t pc;    // the instruction that made it (0 if not known)
    Ticks time;
};

// What an observer wants to see (bits of Bus::add_observer's `what`).
enum Observe : unsigned {
    kObservePeriphReads = 1,
    kObservePeriphWrites = 2,
    kObserveSramWrites = 4,  // while watch_memory is on
    kObserveAll = 7,
};

// An SRAM-write observer's own cheap test: true when a write of `size`
// bytes at `addr` would change nothing for it, so that it need not be
// called (nor the write leave the core's fast path).
using SramWriteQuiet = bool (*)(const void* ctx, std::uint32_t addr, unsigned size);
// A range where that test is known to say quiet, for the core to check
// inline before it calls the test: a write of [addr, addr + size) inside
// [lo, hi), made while the stack pointer is at least sp_floor, is quiet.
// The observer keeps it up to date (an empty range: none known).
struct SramQuietWindow {
    std::uint32_t lo = 0, hi = 0, sp_floor = ~0u;
    bool holds(std::uint32_t addr, unsigned size, std::uint32_t sp) const {
        return addr >= lo && addr + size <= hi && sp >= sp_floor;
    }
};

// Clock gate of a window: RCGC<reg> bit <bit>; reg < 0: always clocked.
struct Gate {
    int reg = -1;
    unsigned bit = 0;
};

class Bus {
public:
    explicit Bus(Clock& clock);

    std::array<std::uint8_t, kFlashSize> flash{};
    std::array<std::uint8_t, kSramSize> sram{};

    // A device answering at [base, base + size) (peripheral space or the
    // core's private space), clocked when its gate is on.
    void map(std::uint32_t base, std::uint32_t size, Device* device, Gate gate = {});
    // A known peripheral window that is not modelled: reads 0, writes are
    // dropped, and the first access is reported once per run.
    void map_unmodelled(std::uint32_t base, std::uint32_t size, std::string name);
    void set_clock_gate(const ClockGate* gate);

    // false = bus fault (unmapped address, gated-off peripheral, device
    // refused). size is 1, 2 or 4. `at` is the moment of the access (the
    // core gives its data phase and the instruction); without it, the
    // access is made now, by no instruction (debuggers, tools, tests).
    bool read(std::uint32_t addr, unsigned size, std::uint32_t& value, const AccessTime& at) {
        Ticks stable_until;
        return read(addr, size, value, at, stable_until);
    }
    // The same, also telling until when (exclusive) the same read would
    // give the same value and have no effect, while epoch() stays the same
    // (see Device::FastRead; 0: no such time).
    bool read(std::uint32_t addr, unsigned size, std::uint32_t& value, const AccessTime& at, Ticks& stable_until) {
        // The hot case inline: a word read of a register the device lets the
        // bus read directly (GPIO DATA).
        stable_until = 0;
        if ((addr >> 20) == 0x400 && size == 4) {
            Window* w = periph_pages_[(addr >> 12) & 0xFF];
            if (w) {
                const std::uint32_t off = addr - w->base;
                if (off < w->fast.limit && !(off & 3) && clocked(*w)) {
                    value = w->fast.fn(*w->device, off, at.time, stable_until);
                    if (!read_observers_.empty()) {
                        stable_until = 0;  // each read is seen
                        notify_all(read_observers_, addr, size, value, false, at);
                    }
                    return true;
                }
            }
        }
        return read_any(addr, size, value, at);
    }
    // Changes with every write to a device window and every change of the
    // map, the gating or the observers: a read that was stable stays so
    // only while this stays the same.
    std::uint64_t epoch() const { return epoch_; }
    bool write(std::uint32_t addr, unsigned size, std::uint32_t value, const AccessTime& at);
    bool read(std::uint32_t addr, unsigned size, std::uint32_t& value) { return read(addr, size, value, access_now(clock_)); }
    bool write(std::uint32_t addr, unsigned size, std::uint32_t value) { return write(addr, size, value, access_now(clock_)); }

    // A debugger's access (gdb, scripts, the live view) of `len` bytes:
    // memory directly, device registers by their debug_read() and in the
    // widest aligned accesses that fit, so that a word is one access. No
    // observer sees it (the memory watch, the trace, the recorder), no
    // stream moves on, nothing is reported. A write is checked whole
    // first: it writes every byte, or none when any of them is unmapped or
    // gated off (false). Flash is writable here.
    bool debug_read(std::uint32_t addr, std::uint8_t* out, std::uint32_t len, const AccessTime& at);
    bool debug_write(std::uint32_t addr, const std::uint8_t* data, std::uint32_t len, const AccessTime& at);

    // For skipping ahead (see Device::next_change); 0 = unknown.
    Ticks next_change(std::uint32_t addr);

    // Observers see every peripheral access (and, with watch_memory, every
    // SRAM write too), with the access's moment (time and pc).
    //
    // `what` narrows it to some kinds of access (Observe bits); an observer
    // of SRAM writes may give a quiet test for the writes it need not see.
    // Returns an id for enable_observer (observers start enabled). With no
    // observer of a kind enabled, an access of that kind calls nothing.
    int add_observer(std::function<void(const Access&)> observer, unsigned what = kObserveAll,
                     SramWriteQuiet quiet = nullptr, const void* quiet_ctx = nullptr,
                     const SramQuietWindow* quiet_window = nullptr);
    void enable_observer(int id, bool on);
    void set_watch_memory(bool on);

    // Messages such as "first access to unmodelled window UART0".
    const std::vector<std::string>& reports() const;

    // --- for the core's fast paths, the machine and the tools ---

    bool watch_memory() const { return watch_memory_; }
    // Someone sees SRAM writes (watch_memory on and an SRAM observer enabled).
    bool sram_writes_observed() const { return watch_memory_ && !sram_observers_.empty(); }
    // The quiet test when the only enabled SRAM observer has one (nullptr
    // otherwise): writes that pass it may skip the bus.
    SramWriteQuiet sram_write_quiet() const { return sram_quiet_; }
    const void* sram_write_quiet_ctx() const { return sram_quiet_ctx_; }
    const SramQuietWindow* sram_write_quiet_window() const { return sram_quiet_window_; }  // nullptr: none
    Clock& clock() { return clock_; }
    // Called after every SRAM write made through read/write (plain or via
    // the bit-band alias), so that the core can drop decoded instructions.
    void set_sram_write_hook(std::function<void(std::uint32_t addr, unsigned size)> hook);
    // The device answering at addr (nullptr: memory, unmapped or unmodelled).
    Device* device_at(std::uint32_t addr) const;
    // Calls reset() of every mapped device and forgets the once-only reports.
    void reset_devices();
    void clear_reports();

private:
    struct Window {
        std::uint32_t base, size;
        Device* device;  // nullptr: unmodelled
        Gate gate;
        // The live gating word and the gate's bit in it (null: always clocked).
        const std::uint32_t* gate_word = nullptr;
        std::uint32_t gate_mask = 0;
        std::string name;
        bool reported = false;
        Device::FastRead fast{};  // the device's direct word reads
    };
    struct Observer {
        std::function<void(const Access&)> fn;
        unsigned what;
        SramWriteQuiet quiet;
        const void* quiet_ctx;
        const SramQuietWindow* quiet_window;
        bool enabled;
    };
    using Observers = std::vector<const std::function<void(const Access&)>*>;
    void rebuild_observers();
    void notify(const Observers& list, std::uint32_t addr, unsigned size, std::uint32_t value, bool write,
                const AccessTime& at) {
        if (!list.empty()) notify_all(list, addr, size, value, write, at);
    }
    void notify_all(const Observers& list, std::uint32_t addr, unsigned size, std::uint32_t value, bool write,
                    const AccessTime& at);
    void resolve_gate(Window& w) const;
    bool read_any(std::uint32_t addr, unsigned size, std::uint32_t& value, const AccessTime& at);
    const Window* find(std::uint32_t addr) const;
    Window* find(std::uint32_t addr);
    static bool clocked(const Window& w) { return !w.gate_word || (*w.gate_word & w.gate_mask); }
    bool window_read(Window& w, std::uint32_t addr, unsigned size, std::uint32_t& value, const AccessTime& at);
    bool window_write(Window& w, std::uint32_t addr, unsigned size, std::uint32_t value, const AccessTime& at);
    void report(std::string message);
    // Where a debugger's access at addr falls, and how many of the `left`
    // bytes from it one access covers; false: unmapped or gated off.
    struct DebugSpan {
        enum Kind : std::uint8_t { Flash, Sram, SramAlias, PeriphAlias, Registers } kind;
        std::uint32_t len;
        Window* window;
    };
    bool debug_span(std::uint32_t addr, std::uint32_t left, DebugSpan& span);
    bool debug_word(Window& w, std::uint32_t addr, unsigned size, std::uint32_t& value, const AccessTime& at);

    Clock& clock_;
    std::vector<std::unique_ptr<Window>> windows_;
    // 4 KB pages of the peripheral space (0x400xxxxx) and of the private
    // peripheral bus (0xE00xxxxx): the first window in each page.
    std::array<Window*, 256> periph_pages_{};
    std::array<Window*, 256> ppb_pages_{};
    const ClockGate* clock_gate_ = nullptr;
    std::vector<Observer> observers_;
    Observers read_observers_, write_observers_, sram_observers_;  // the enabled ones, in order
    SramWriteQuiet sram_quiet_ = nullptr;
    const void* sram_quiet_ctx_ = nullptr;
    const SramQuietWindow* sram_quiet_window_ = nullptr;
    std::function<void(std::uint32_t, unsigned)> sram_write_hook_;
    bool watch_memory_ = false;
    std::uint64_t epoch_ = 1;
    bool flash_write_reported_ = false;
    std::vector<std::string> reports_;
};

}  // namespace sim
