/*
 * Wires clock, bus, board and core together and runs the loaded firmware on them. Loading keeps
 * the image and its profile, and each reset rebuilds flash and SRAM from that image, so runs start
 * from the same memory. Booting and calling a function both work by planting a temporary stop
 * address and running the core until it gets there. A call starts from the current state, so
 * start-up code the function depends on must have run before.
 */
#include "sim/machine/machine.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

// The members are built in their declared order, which matters: the board takes its settings from
// config_, and the core needs the bus and the clock.
Machine::Machine(MachineConfig config)
    : config_(std::move(config)), bus_(clock_), board_(clock_, config_.board), cpu_(bus_, clock_) {
    board_.map(bus_);
    cpu_.set_skip(config_.skip);
    cpu_.set_timing(config_.timing);
    cpu_.set_peripheral_wait(config_.peripheral_wait);
    // An unavailable engine fails the construction instead of falling back to another.
    if (!cpu_.set_engine(config_.engine)) throw std::invalid_argument("the translating engine (jit) is not built on this host: x86-64 only");
    // Enabled only while recording, so that accesses call nothing otherwise.
    recorder_ = bus_.add_observer([this](const Access& a) { accesses_.push_back(a); });
    bus_.enable_observer(recorder_, false);
}

Machine::~Machine() = default;

// The file is parsed before anything is replaced, so a failure leaves the current image and state
// as they were.
void Machine::load(const std::string& elf_path) { load(elf::load(elf_path)); }

void Machine::load(elf::Image image) {
    image_ = std::move(image);
    profile_ = read_profile(image_);
    reset();
}

void Machine::reset() {
    clock_.reset();
    board_.reset();
    bus_.flash.fill(0xFF);  // erased flash
    image_.place(elf::kFlash.base, bus_.flash);
    // Flashing loads nothing into SRAM: only segments with bytes in the file
    // (an image made to run from SRAM) are placed; zero-fill is the
    // run-time's job, and the paint shows whether it did it.
    bus_.sram.fill(kPaint);
    for (const auto& seg : image_.segments) {
        if (seg.addr < elf::kSram.base || seg.filesz == 0) continue;
        const std::uint32_t off = seg.addr - elf::kSram.base;
        std::copy_n(seg.bytes.begin(), std::min<std::size_t>(seg.filesz, bus_.sram.size() - off), bus_.sram.begin() + off);
    }
    // Drops what was recorded, but leaves recording on or off as it was.
    accesses_.clear();
    // Comes after the memory is filled, because a Cortex-M3 takes its initial stack pointer and
    // entry point from the vector table at reset.
    cpu_.reset();
}

bool Machine::boot(std::uint64_t max_cycles) {
    reset();
    if (!profile_.main) throw elf::Error(image_.file, "no function main to boot to");
    const std::uint32_t main = *profile_.main;
    cpu_.add_stop_address(main);
    const StopReason why = cpu_.run(max_cycles);
    // Removed before the result is judged, so later runs pass through main without stopping.
    cpu_.remove_stop_address(main);
    // Both tests are needed, since another stop address may have ended the run.
    return why == StopReason::StopAddress && cpu_.pc() == main;
}

StopReason Machine::run(std::uint64_t max_cycles) { return cpu_.run(max_cycles); }

Machine::CallResult Machine::call(std::string_view function, std::initializer_list<std::uint32_t> args,
                                  std::uint64_t max_cycles, const std::function<void()>& between_slices) {
    if (args.size() > 4) throw std::invalid_argument("call: at most four register arguments");
    // Looked up before any register is written: an unknown name throws with the core untouched.
    const std::uint32_t entry = symbol(function);
    unsigned n = 0;
    for (std::uint32_t a : args) cpu_.set_reg(n++, a);
    const std::uint32_t sp = cpu_.reg(13);
    // The end of SRAM itself counts as valid, because the stack grows down from one past its last
    // byte; the base does not, as nothing lies below it. Rounding down to 8 bytes keeps the
    // alignment the ARM calling convention asks for: an end of 0x20000FFC gives 0x20000FF8.
    if ((sp <= kSramBase || sp > kSramBase + kSramSize) && profile_.stack) cpu_.set_reg(13, profile_.stack->end() & ~7u);
    // Bit 0 marks Thumb state, which the return branch needs; the stop address itself is set
    // without it.
    cpu_.set_reg(14, kReturnAddress | 1);
    cpu_.set_reg(15, entry);

    constexpr std::uint64_t kSlice = 1'000'000;
    cpu_.add_stop_address(kReturnAddress);
    // A destructor removes the stop address even when between_slices throws.
    struct RemoveStop {
        Cpu& cpu;
        ~RemoveStop() { cpu.remove_stop_address(kReturnAddress); }
    } remove_stop{cpu_};
    const std::uint64_t start = clock_.cycles;
    StopReason why;
    for (;;) {
        const std::uint64_t used = clock_.cycles - start;
        // Held at zero, since the last run may have gone past the limit.
        const std::uint64_t left = max_cycles > used ? max_cycles - used : 0;
        why = cpu_.run(between_slices ? std::min(left, kSlice) : left);
        const bool more = clock_.cycles - start < max_cycles;
        // Some other stop address was hit on the way, so the function has not returned yet and the
        // run goes on.
        if (why == StopReason::StopAddress && cpu_.pc() != kReturnAddress && more) continue;
        // Only the slice ran out. With a limit of 2,500,000 the slices are about 1,000,000,
        // 1,000,000 and 500,000 cycles, with two calls in between.
        if (why == StopReason::CycleLimit && between_slices && more) {
            between_slices();
            continue;
        }
        break;
    }
    return {why, cpu_.reg(0), clock_.cycles - start};
}

std::uint32_t Machine::symbol(std::string_view name) const { return image_.symbol(name).address(); }

std::vector<std::uint8_t> Machine::read_memory(std::uint32_t addr, std::uint32_t len) {
    std::vector<std::uint8_t> out(len);
    if (!cpu_.read_memory(addr, out.data(), len))
        throw std::out_of_range("memory read outside the board's memory");
    return out;
}

std::uint32_t Machine::read_word(std::uint32_t addr) {
    auto b = read_memory(addr, 4);
    // Little-endian: bytes 78 56 34 12 give 0x12345678. The top byte is widened to unsigned first,
    // so that its shift stays clear of the sign bit.
    return b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24;
}

void Machine::write_memory(std::uint32_t addr, std::span<const std::uint8_t> bytes) {
    if (!cpu_.write_memory(addr, bytes.data(), std::uint32_t(bytes.size())))
        throw std::out_of_range("memory write outside the board's memory");
}

std::vector<std::uint8_t> Machine::frame_buffer() {
    if (!profile_.frame_buffer) throw std::logic_error(image_.file + ": the image has no frame buffer");
    return read_memory(profile_.frame_buffer->base, profile_.frame_buffer->size);
}

// Counts untouched paint up from the stack's low end: with 0x400 bytes of which the lowest 0x300
// are still painted, the use is 0x100. A byte written with the paint's own value looks untouched.
std::uint32_t Machine::stack_high_water() {
    if (!profile_.stack) return 0;
    const std::uint32_t off = profile_.stack->base - kSramBase;
    const std::uint32_t size = profile_.stack->size;
    std::uint32_t i = 0;
    while (i < size && bus_.sram[off + i] == kPaint) ++i;
    return size - i;
}

}  // namespace sim
