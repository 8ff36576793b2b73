// The board's address map.
//
//   0x00000000  flash, 64 KB (read-only to the program: stores are dropped)
//   0x20000000  SRAM, 8 KB
//   0x22000000  bit-band alias of SRAM: one word per bit
//   0x40000000  peripheral windows (map / map_unmodelled), clock-gated
//   0x42000000  bit-band alias of the peripherals: read-modify-write of the word
//   0xE0000000  private peripheral bus (the core maps its System Control Space)
//
// Anything else is a bus fault (read/write return false).
#include "bus.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

// The word and the bit that an address in the peripheral bit-band alias
// stands for.
struct AliasedBit {
    // The target word's address, and the bit's number in it, 0 to 31.
    std::uint32_t word, bit;
};
// One target word takes 32 alias words, 128 bytes. Offset 0x94: 0x94 >> 5 is 4, already
// word-aligned, and (0x94 >> 2) & 31 is 5, so it stands for bit 5 of the word at kPeriphBase + 4.
// The low two address bits drop out, so every byte of an alias word gives the same bit.
inline AliasedBit periph_alias(std::uint32_t addr) {
    const std::uint32_t off = addr - kPeriphBitBand;
    return {kPeriphBase + ((off >> 5) & ~3u), (off >> 2) & 31};
}

// Builds the value byte by byte, so the result does not depend on the host's byte order or on
// alignment: bytes 34 12 with size 2 give 0x1234. Size may be at most 4.
inline std::uint32_t load_le(const std::uint8_t* p, unsigned size) {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < size; ++i) v |= std::uint32_t(p[i]) << (8 * i);
    return v;
}
// The inverse of load_le; bits of v above the given size are dropped.
inline void store_le(std::uint8_t* p, unsigned size, std::uint32_t v) {
    for (unsigned i = 0; i < size; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

constexpr std::uint32_t kBitBandSpan = 0x02000000;  // 32 MB of alias for 1 MB of target

}  // namespace

Bus::Bus(Clock& clock) : clock_(clock) {}

// Checks everything that can throw before the window joins windows_, so a refused window leaves
// the map as it was. The end is worked out in 64 bits, which lets a window reach exactly to the
// top of the address space.
void Bus::map(std::uint32_t base, std::uint32_t size, Device* device, Gate gate) {
    if (size == 0 || std::uint64_t(base) + size > 0x100000000ull)
        throw std::invalid_argument("Bus::map: window " + hex(base) + " has a bad size");
    // Held by pointer, so the addresses kept in the page tables stay good when windows_ grows.
    auto w = std::make_unique<Window>(Window{base, size, device, gate, nullptr, 0, device ? device->name() : "", false, {}});
    resolve_gate(*w);
    if (device) {
        w->fast = device->fast_read();
        // Without a fast-read function the limit is 0; with one it is cut to the window, so it
        // cannot reach into a neighbour.
        if (!w->fast.fn) w->fast.limit = 0;
        w->fast.limit = std::min(w->fast.limit, size);
    }
    // Both ranges exclude their end, so windows may touch: 0x40020000 with size 0x800 and
    // 0x40020800 do not overlap.
    for (auto& o : windows_)
        if (base < o->base + o->size && o->base < base + size)
            throw std::invalid_argument("Bus::map: window " + hex(base) + " overlaps " + o->name);
    Window* raw = w.get();
    // epoch_ moves when the map, the gates or the observers change, on device resets and ahead of
    // peripheral writes.
    ++epoch_;
    windows_.push_back(std::move(w));
    // One slot per 4 KB page, for the two 1 MB regions at 0x400 and 0xE00. The first window mapped
    // in a page keeps the slot; a later one sharing the page, such as the upper half at
    // 0x40020800, is left to the search in find. Windows outside both regions get no slot either.
    for (std::uint64_t a = base & ~0xFFFu; a < std::uint64_t(base) + size; a += 0x1000) {
        auto page = std::uint32_t(a);
        auto& table = (page >> 20) == 0x400 ? periph_pages_ : ppb_pages_;
        if ((page >> 20) == 0x400 || (page >> 20) == 0xE00) {
            Window*& slot = table[(page >> 12) & 0xFF];
            if (!slot) slot = raw;
        }
    }
}

// With no device to ask, map leaves the name empty and it is filled in here. If map throws, the
// last window's name is not touched.
void Bus::map_unmodelled(std::uint32_t base, std::uint32_t size, std::string name) {
    map(base, size, nullptr, {});
    windows_.back()->name = std::move(name);
}

// Windows already mapped are resolved again, so the gate may be set before or after mapping.
void Bus::set_clock_gate(const ClockGate* gate) {
    clock_gate_ = gate;
    ++epoch_;
    for (auto& w : windows_) resolve_gate(*w);
}

// A window whose gating register does not exist is never clocked, as when
// the gate was asked for it on every access.
void Bus::resolve_gate(Window& w) const {
    // A word that stays 0, pointed at when the real one does not exist. That keeps this case apart
    // from a null gate_word, which means the window has no gate.
    static constexpr std::uint32_t kNoWord = 0;
    w.gate_word = nullptr;
    w.gate_mask = 0;
    if (w.gate.reg < 0 || !clock_gate_) return;
    const std::uint32_t* word = clock_gate_->gate_word(unsigned(w.gate.reg));
    // The word's address is kept, not its value, so later changes to that word need no new call
    // here. A bit of 32 or more gets mask 0, since shifting by it would be undefined.
    w.gate_word = word && w.gate.bit < 32 ? word : &kNoWord;
    w.gate_mask = w.gate.bit < 32 ? 1u << w.gate.bit : 0;
}

// Tries the page slot, then searches every window. For 0x40020900 the slot holds the 0x800-byte
// window at 0x40020000; offset 0x900 is outside it, so the loop finds the one at 0x40020800. Just
// the first byte is checked: callers must check that the whole access fits.
const Bus::Window* Bus::find(std::uint32_t addr) const {
    const Window* w = nullptr;
    if ((addr >> 20) == 0x400) w = periph_pages_[(addr >> 12) & 0xFF];
    else if ((addr >> 20) == 0xE00) w = ppb_pages_[(addr >> 12) & 0xFF];
    // An address below the base wraps to a huge offset, so one unsigned compare covers both ends.
    if (w && addr - w->base < w->size) return w;
    for (auto& o : windows_)
        if (addr - o->base < o->size) return o.get();
    return nullptr;
}
Bus::Window* Bus::find(std::uint32_t addr) {
    return const_cast<Window*>(static_cast<const Bus*>(this)->find(addr));
}

void Bus::report(std::string message) { reports_.push_back(std::move(message)); }

void Bus::notify_all(const Observers& list, std::uint32_t addr, unsigned size, std::uint32_t value, bool write,
                     const AccessTime& at) {
    Access a{addr, value, std::uint8_t(size), write, at.pc, at.time};
    for (auto* o : list) (*o)(a);
}

// The common path for direct and alias reads. An unclocked window fails before the device is
// touched, and observers hear only of reads that succeeded. An unmodelled window reads 0 and
// succeeds, so the program carries on.
bool Bus::window_read(Window& w, std::uint32_t addr, unsigned size, std::uint32_t& value, const AccessTime& at) {
    if (!clocked(w)) return false;
    if (!w.device) {
        // The flag is shared with window_write, so a window is reported once, whichever access
        // comes first.
        if (!w.reported) {
            w.reported = true;
            report("first access to unmodelled window " + w.name + " at " + hex(addr));
        }
        value = 0;
    } else if (!w.device->read(addr - w.base, size, value, at)) {
        return false;
    }
    notify(read_observers_, addr, size, value, false, at);
    return true;
}

bool Bus::window_write(Window& w, std::uint32_t addr, unsigned size, std::uint32_t value, const AccessTime& at) {
    if (!clocked(w)) return false;
    // Moved before the device acts, so even a write that the device refuses counts as a possible
    // change.
    ++epoch_;
    if (!w.device) {
        if (!w.reported) {
            w.reported = true;
            report("first access to unmodelled window " + w.name + " at " + hex(addr));
        }
    } else if (!w.device->write(addr - w.base, size, value, at)) {
        return false;
    }
    notify(write_observers_, addr, size, value, true, at);
    return true;
}

// Regions are tried in turn, and an access that starts in one must end in it. Flash and SRAM reads
// notify no observer; peripheral reads do so through window_read.
bool Bus::read_any(std::uint32_t addr, unsigned size, std::uint32_t& value, const AccessTime& at) {
    if (addr < kFlashSize) {
        if (addr + size > kFlashSize) return false;
        value = load_le(&flash[addr], size);
        return true;
    }
    if (addr - kSramBase < kSramSize) {
        if (addr - kSramBase + size > kSramSize) return false;
        value = load_le(&sram[addr - kSramBase], size);
        return true;
    }
    if (addr - kSramBitBand < kBitBandSpan) {
        // Offset 0x2C gives byte 0x2C >> 5 = 1 and bit (0x2C >> 2) & 7 = 3, so bit 3 of sram[1].
        // The size plays no part here.
        std::uint32_t off = addr - kSramBitBand, byte = off >> 5, bit = (off >> 2) & 7;
        // The alias region covers 1 MB of target, far more than the SRAM; the rest of it fails.
        if (byte >= kSramSize) return false;
        value = (sram[byte] >> bit) & 1;
        return true;
    }
    if (addr - kPeriphBitBand < kBitBandSpan) {
        const auto [word, bit] = periph_alias(addr);
        Window* w = find(word);
        std::uint32_t v;
        // The device sees a read of the whole word, with whatever effects that has, and observers
        // get the word's address and full value rather than the bit.
        if (!w || !window_read(*w, word, 4, v, at)) return false;
        value = (v >> bit) & 1;
        return true;
    }
    Window* w = find(addr);
    if (!w) return false;
    if (addr - w->base + size > w->size) return false;
    return window_read(*w, addr, size, value, at);
}

// Uses the same region order as read_any. Flash stores succeed without effect, so the program does
// not fault, and just the first one is reported.
bool Bus::write(std::uint32_t addr, unsigned size, std::uint32_t value, const AccessTime& at) {
    if (addr < kFlashSize) {
        if (addr + size > kFlashSize) return false;
        if (!flash_write_reported_) {
            flash_write_reported_ = true;
            report("store to flash at " + hex(addr) + " (pc " + hex(at.pc) + ") dropped: flash is read-only");
        }
        return true;
    }
    if (addr - kSramBase < kSramSize) {
        std::uint32_t off = addr - kSramBase;
        if (off + size > kSramSize) return false;
        store_le(&sram[off], size, value);
        // The hook runs on each SRAM store, while observers also need watch_memory_. Both run
        // after the bytes are in place, so they can read the new contents.
        if (sram_write_hook_) sram_write_hook_(addr, size);
        if (watch_memory_) notify(sram_observers_, addr, size, value, true, at);
        return true;
    }
    if (addr - kSramBitBand < kBitBandSpan) {
        std::uint32_t off = addr - kSramBitBand, byte = off >> 5, bit = (off >> 2) & 7;
        if (byte >= kSramSize) return false;
        sram[byte] = std::uint8_t((sram[byte] & ~(1u << bit)) | ((value & 1) << bit));
        // Hook and observers are given the byte that changed, not the alias address, so they need
        // not know about bit-banding.
        if (sram_write_hook_) sram_write_hook_(kSramBase + byte, 1);
        if (watch_memory_) notify(sram_observers_, kSramBase + byte, 1, sram[byte], true, at);
        return true;
    }
    if (addr - kPeriphBitBand < kBitBandSpan) {
        const auto [word, bit] = periph_alias(addr);
        Window* w = find(word);
        std::uint32_t v;
        // The read comes first because the other 31 bits must be written back as they were. Read
        // and write observers are both notified, and a failed read leaves the device unwritten.
        if (!w || !window_read(*w, word, 4, v, at)) return false;
        v = (v & ~(1u << bit)) | ((value & 1) << bit);
        return window_write(*w, word, 4, v, at);
    }
    Window* w = find(addr);
    if (!w) return false;
    if (addr - w->base + size > w->size) return false;
    return window_write(*w, addr, size, value, at);
}

// Memory and unmodelled windows have no device that could change them with time, hence kNever. An
// unmapped or unclocked address gives 0. An alias address is answered for the word behind it, with
// the device given an offset in its window.
Ticks Bus::next_change(std::uint32_t addr) {
    if (addr < kFlashSize || addr - kSramBase < kSramSize) return kNever;
    if (addr - kSramBitBand < kBitBandSpan) return kNever;
    if (addr - kPeriphBitBand < kBitBandSpan)
        addr = periph_alias(addr).word;
    Window* w = find(addr);
    if (!w || !clocked(*w)) return 0;
    if (!w->device) return kNever;
    return w->device->next_change(addr - w->base);
}

// Finds the piece at the start of a debugger's transfer that can be handled in one way, and its
// length. False means that nothing is mapped there or that the window is unclocked. debug_read and
// debug_write call it again after each piece.
bool Bus::debug_span(std::uint32_t addr, std::uint32_t left, DebugSpan& s) {
    // The end is 64-bit because a window or alias word may end at 2^32, which 32 bits would turn
    // into 0.
    auto room = [&](std::uint64_t end) { return std::uint32_t(std::min<std::uint64_t>(left, end - addr)); };
    if (addr < kFlashSize) {
        s = {DebugSpan::Flash, room(kFlashSize), nullptr};
        return true;
    }
    if (addr - kSramBase < kSramSize) {
        s = {DebugSpan::Sram, room(std::uint64_t(kSramBase) + kSramSize), nullptr};
        return true;
    }
    // An alias word stands for one bit: the rest of the word at a time.
    const std::uint64_t word_end = (std::uint64_t(addr) | 3) + 1;
    if (addr - kSramBitBand < kBitBandSpan) {
        if (((addr - kSramBitBand) >> 5) >= kSramSize) return false;
        s = {DebugSpan::SramAlias, room(word_end), nullptr};
        return true;
    }
    if (addr - kPeriphBitBand < kBitBandSpan) {
        Window* w = find(periph_alias(addr).word);
        if (!w || !clocked(*w)) return false;
        s = {DebugSpan::PeriphAlias, room(word_end), w};
        return true;
    }
    Window* w = find(addr);
    if (!w || !clocked(*w)) return false;
    const std::uint32_t in_window = room(std::uint64_t(w->base) + w->size);
    // Registers are taken in the widest aligned access that fits. Seven bytes from offset 2 of a
    // word-aligned window go as 2, then 4, then 1.
    std::uint32_t n = 1;
    if (!(addr & 3) && in_window >= 4) n = 4;
    else if (!(addr & 1) && in_window >= 2) n = 2;
    s = {DebugSpan::Registers, n, w};
    return true;
}

// Goes through the device's debug_read and neither notifies observers nor reports the first
// access, unlike window_read.
bool Bus::debug_word(Window& w, std::uint32_t addr, unsigned size, std::uint32_t& value, const AccessTime& at) {
    value = 0;  // an unmodelled window reads 0, as it does for the firmware
    return !w.device || w.device->debug_read(addr - w.base, size, value, at);
}

// Pieces are copied as they are found, so after a failure the bytes before the failing piece are
// already in out. A length of 0 succeeds.
bool Bus::debug_read(std::uint32_t addr, std::uint8_t* out, std::uint32_t len, const AccessTime& at) {
    for (std::uint32_t i = 0; i < len;) {
        const std::uint32_t a = addr + i;
        if (a < addr) return false;  // past the top of the address space
        DebugSpan s;
        if (!debug_span(a, len - i, s)) return false;
        std::uint32_t v = 0;
        switch (s.kind) {
        case DebugSpan::Flash: std::memcpy(out + i, &flash[a], s.len); break;
        case DebugSpan::Sram: std::memcpy(out + i, &sram[a - kSramBase], s.len); break;
        case DebugSpan::SramAlias: {
            const std::uint32_t off = a - kSramBitBand;
            v = (sram[off >> 5] >> ((off >> 2) & 7)) & 1;
            break;
        }
        case DebugSpan::PeriphAlias: {
            const auto [word, bit] = periph_alias(a);
            if (!debug_word(*s.window, word, 4, v, at)) return false;
            v = (v >> bit) & 1;
            break;
        }
        case DebugSpan::Registers:
            if (!debug_word(*s.window, a, s.len, v, at)) return false;
            store_le(out + i, s.len, v);
            break;
        }
        // The bit sits in byte 0 of its alias word and the other three bytes read 0. Shifting by
        // the address's low bits keeps this right when the piece starts inside the word.
        if (s.kind == DebugSpan::SramAlias || s.kind == DebugSpan::PeriphAlias)
            for (std::uint32_t k = 0; k < s.len; ++k) out[i + k] = std::uint8_t(v >> (8 * ((a + k) & 3)));
        i += s.len;
    }
    return true;
}

// The first pass rejects unmapped and unclocked addresses before anything changes. A device can
// still refuse its write in the second pass, and the pieces before it then stay written.
bool Bus::debug_write(std::uint32_t addr, const std::uint8_t* data, std::uint32_t len, const AccessTime& at) {
    if (std::uint64_t(addr) + len > 0x1'0000'0000ull) return false;
    // Checked whole before any byte is written.
    for (std::uint32_t i = 0; i < len;) {
        DebugSpan s;
        if (!debug_span(addr + i, len - i, s)) return false;
        i += s.len;
    }
    for (std::uint32_t i = 0; i < len;) {
        const std::uint32_t a = addr + i;
        DebugSpan s;
        debug_span(a, len - i, s);
        switch (s.kind) {
        // Unlike the program's stores, a debugger's writes do change flash.
        case DebugSpan::Flash: std::memcpy(&flash[a], data + i, s.len); break;
        case DebugSpan::Sram:
            std::memcpy(&sram[a - kSramBase], data + i, s.len);
            // The hook is told as for a program's store, but the SRAM observers are not.
            if (sram_write_hook_) sram_write_hook_(a, s.len);
            break;
        case DebugSpan::SramAlias: {
            // The byte that holds bit 0 of the alias word sets the bit.
            if (a & 3) break;
            const std::uint32_t off = a - kSramBitBand, byte = off >> 5, bit = (off >> 2) & 7;
            sram[byte] = std::uint8_t((sram[byte] & ~(1u << bit)) | ((data[i] & 1u) << bit));
            if (sram_write_hook_) sram_write_hook_(kSramBase + byte, 1);
            break;
        }
        case DebugSpan::PeriphAlias: {
            if (a & 3) break;
            const auto [word, bit] = periph_alias(a);
            std::uint32_t v = 0;
            // The old word is fetched by debug_read, but the merged word goes in by the device's
            // ordinary write, with that write's effects.
            if (!debug_word(*s.window, word, 4, v, at)) return false;
            v = (v & ~(1u << bit)) | ((data[i] & 1u) << bit);
            ++epoch_;
            if (s.window->device && !s.window->device->write(word - s.window->base, 4, v, at)) return false;
            break;
        }
        case DebugSpan::Registers:
            ++epoch_;
            // The length is 1, 2 or 4, as debug_span chose it. An unmodelled window drops the data
            // and the transfer goes on.
            if (s.window->device && !s.window->device->write(a - s.window->base, s.len, load_le(data + i, s.len), at))
                return false;
            break;
        }
        i += s.len;
    }
    return true;
}

// The id is the index in observers_. Observers are switched off rather than removed, so an id
// keeps its meaning. A quiet window is kept only along with a quiet function.
int Bus::add_observer(std::function<void(const Access&)> observer, unsigned what, SramWriteQuiet quiet,
                      const void* quiet_ctx, const SramQuietWindow* quiet_window) {
    observers_.push_back({std::move(observer), what, quiet, quiet_ctx, quiet ? quiet_window : nullptr, true});
    rebuild_observers();
    return int(observers_.size() - 1);
}

void Bus::enable_observer(int id, bool on) {
    if (id < 0 || std::size_t(id) >= observers_.size()) throw std::out_of_range("Bus::enable_observer: no observer " + std::to_string(id));
    observers_[std::size_t(id)].enabled = on;
    rebuild_observers();
}

// Builds the three call lists afresh from the enabled observers. They hold pointers into
// observers_, so this must run whenever that list grows or a flag in it changes.
void Bus::rebuild_observers() {
    ++epoch_;
    read_observers_.clear();
    write_observers_.clear();
    sram_observers_.clear();
    sram_quiet_ = nullptr;
    sram_quiet_ctx_ = nullptr;
    sram_quiet_window_ = nullptr;
    for (const Observer& o : observers_) {
        if (!o.enabled) continue;
        if (o.what & kObservePeriphReads) read_observers_.push_back(&o.fn);
        if (o.what & kObservePeriphWrites) write_observers_.push_back(&o.fn);
        if (o.what & kObserveSramWrites) {
            sram_observers_.push_back(&o.fn);
            // A quiet function speaks for its own observer alone, so it is used while just one
            // SRAM observer is enabled. A second one clears it, along with its context and window.
            sram_quiet_ = sram_observers_.size() == 1 ? o.quiet : nullptr;
            sram_quiet_ctx_ = sram_quiet_ ? o.quiet_ctx : nullptr;
            sram_quiet_window_ = sram_quiet_ ? o.quiet_window : nullptr;
        }
    }
}
// Gates the SRAM observers without rebuilding the lists; the write hook does not depend on it.
void Bus::set_watch_memory(bool on) { watch_memory_ = on; }
void Bus::set_sram_write_hook(std::function<void(std::uint32_t, unsigned)> hook) { sram_write_hook_ = std::move(hook); }

// Null both for an unmapped address and for an unmodelled window, so it cannot tell the two apart.
Device* Bus::device_at(std::uint32_t addr) const {
    const Window* w = find(addr);
    return w ? w->device : nullptr;
}

// Clears the once-only flags, so first accesses and flash stores are reported anew, but keeps the
// messages already collected. Flash and SRAM contents are left alone.
void Bus::reset_devices() {
    ++epoch_;
    for (auto& w : windows_) {
        if (w->device) w->device->reset();
        w->reported = false;
    }
    flash_write_reported_ = false;
}

// Drops the messages and the flags together; with the flags left set, a repeated access would
// leave no trace in the emptied list.
void Bus::clear_reports() {
    reports_.clear();
    for (auto& w : windows_) w->reported = false;
    flash_write_reported_ = false;
}

const std::vector<std::string>& Bus::reports() const { return reports_; }

}  // namespace sim
