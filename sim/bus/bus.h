// The board's address map: flash, SRAM, their bit-band aliases and the
// peripheral windows. The core sends every load, store and fetch through
// here; flash and SRAM are plain arrays so the core may also reach them
// directly on its fast path.
//
// (Interface fixed first so that the core, the device models and the tools
// can be written side by side; the owner of sim/bus may extend it.)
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
    // refused). size is 1, 2 or 4.
    bool read(std::uint32_t addr, unsigned size, std::uint32_t& value);
    bool write(std::uint32_t addr, unsigned size, std::uint32_t value);

    // For skipping ahead (see Device::next_change); 0 = unknown.
    Ticks next_change(std::uint32_t addr);

    // Observers see every peripheral access (and, with watch_memory, every
    // SRAM write too). pc is filled from current_pc.
    void add_observer(std::function<void(const Access&)> observer);
    void set_watch_memory(bool on);
    std::uint32_t current_pc = 0;

    // Messages such as "first access to unmodelled window UART0".
    const std::vector<std::string>& reports() const;

    // --- additions beyond the first cut of this interface ---

    bool watch_memory() const { return watch_memory_; }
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
        std::string name;
        bool reported = false;
    };
    const Window* find(std::uint32_t addr) const;
    Window* find(std::uint32_t addr);
    bool clocked(const Window& w) const;
    bool window_read(Window& w, std::uint32_t addr, unsigned size, std::uint32_t& value);
    bool window_write(Window& w, std::uint32_t addr, unsigned size, std::uint32_t value);
    void notify(std::uint32_t addr, unsigned size, std::uint32_t value, bool write);
    void report(std::string message);

    Clock& clock_;
    std::vector<std::unique_ptr<Window>> windows_;
    // 4 KB pages of the peripheral space (0x400xxxxx) and of the private
    // peripheral bus (0xE00xxxxx): the first window in each page.
    std::array<Window*, 256> periph_pages_{};
    std::array<Window*, 256> ppb_pages_{};
    const ClockGate* clock_gate_ = nullptr;
    std::vector<std::function<void(const Access&)>> observers_;
    std::function<void(std::uint32_t, unsigned)> sram_write_hook_;
    bool watch_memory_ = false;
    bool flash_write_reported_ = false;
    std::vector<std::string> reports_;
};

}  // namespace sim
