/*
 * Gathers events from the machine into one text buffer and writes it to a file or the run's
 * stream. The observers attached by the constructor and the stepping loop in run() all end in
 * line(), which applies the time window and the size limit. An instruction is parked in pending_
 * before its step and printed ahead of the accesses and exceptions that follow it. finish() must
 * be called for a complete trace, as the destructor only detaches and leaves buffered lines
 * unwritten.
 */
#include "trace.h"

#include <fmt/format.h>

#include <array>

#include "sim/machine/machine.h"
#include "sim/trace/disasm.h"
#include "sim/trace/register_names.h"

namespace sim::trace {
namespace {

constexpr std::pair<std::string_view, unsigned> kCategories[] = {
    {"insn", kInsn}, {"mmio", kMmio}, {"exc", kExc}, {"i2c", kI2c}, {"all", kAll},
};

// 600 ticks make a microsecond, so 900 ticks print as "1.5000 us".
std::string microseconds(Ticks t) { return fmt::format("{:.4f} us", double(t) / 600.0); }

std::string exception_name(int n) {
    static constexpr const char* kNames[] = {"",        "Reset",      "NMI",  "HardFault", "MemManage", "BusFault",
                                             "UsageFault", "",        "",     "",          "",          "SVCall",
                                             "DebugMonitor", "",      "PendSV", "SysTick"};
    // External interrupts start at 16: exception 20 prints as "20 IRQ4".
    if (n >= 0 && n < 16 && *kNames[n]) return fmt::format("{} {}", n, kNames[n]);
    return fmt::format("{} IRQ{}", n, n - 16);
}

}  // namespace

Options parse(std::string_view spec) {
    Options o;
    const std::string what = fmt::format("trace '{}'", spec);
    std::size_t start = 0;
    // The test is <= so that an empty spec or a trailing comma still yields one empty item, which
    // is refused below.
    while (start <= spec.size()) {
        std::size_t end = spec.find(',', start);
        if (end == std::string_view::npos) end = spec.size();
        const std::string_view item = spec.substr(start, end - start);
        start = end + 1;
        unsigned bits = 0;
        for (const auto& [name, b] : kCategories)
            if (item == name) bits = b;
        if (bits) {
            o.categories |= bits;
            continue;
        }
        if (item.empty()) throw output::Error(what, "empty entry");
        // A file name is accepted only as the last item and after a category: "insn,run.txt"
        // passes, while "run.txt" alone or "insn,run.txt,exc" throws.
        if (end != spec.size() || o.categories == 0)
            throw output::Error(what, fmt::format("'{}' is not one of insn, mmio, exc, i2c, all (a file name comes last, "
                                                  "after at least one of them)", item));
        o.file = std::string(item);
    }
    return o;
}

std::vector<std::string> category_names(unsigned categories) {
    std::vector<std::string> names;
    // "all" shares bits with every other entry, so it would match any non-empty set.
    for (const auto& [name, bits] : kCategories)
        if (bits != kAll && (categories & bits)) names.emplace_back(name);
    return names;
}

Tracer::Tracer(Machine& machine, Options options, std::ostream& out)
    : m_(machine), o_(std::move(options)), out_(out) {
    // The file and the disassembler come before the observers: both can throw, and a constructor
    // that throws gets no destructor call to detach anything.
    if (!o_.file.empty()) file_ = std::make_unique<output::AtomicFile>(o_.file);
    if (o_.categories & kInsn) disasm_ = std::make_unique<Disassembler>();
    // Transfers recorded before the tracer was attached are not logged.
    transfers_seen_ = m_.board().i2c_transfers().size();
    if (o_.categories & (kMmio | kI2c)) {
        // Peripheral accesses; an I2C transfer is seen to end in one (the
        // master's status poll), so it is logged before that access.
        const bool mmio = o_.categories & kMmio;
        observer_ = m_.bus().add_observer(
            [this, mmio](const Access& a) {
                flush_pending_insn();
                last_access_pc_ = a.pc;
                // Comes before the mmio test, so that a trace of I2C alone still notices its
                // transfers here.
                check_transfers(a.pc);
                if (!mmio) return;
                const std::string name = register_name(a.addr);
                line(a.time, a.pc, "mmio",
                     fmt::format("{}{} 0x{:08x} {} {} 0x{:0{}x}", a.write ? 'W' : 'R', unsigned(a.size), a.addr,
                                 name.empty() ? "?" : name, a.write ? "<-" : "->", a.value, 2 * unsigned(a.size)));
            },
            kObservePeriphReads | kObservePeriphWrites);
    }
    if (o_.categories & kExc) {
        m_.cpu().set_exception_observer([this](int n, bool entry, std::uint32_t from, std::uint32_t to) {
            flush_pending_insn();
            const Ticks t = m_.clock().now();
            if (entry) line(t, from, "exc", fmt::format("enter {}, handler 0x{:08x}", exception_name(n), to));
            else line(t, from, "exc", fmt::format("return from {} to 0x{:08x}", exception_name(n), to));
        });
    }
}

Tracer::~Tracer() {
    // The callbacks capture this, so they must not run once the tracer is gone; the machine has to
    // outlive it.
    if (observer_ >= 0) m_.bus().enable_observer(observer_, false);
    if (o_.categories & kExc) m_.cpu().set_exception_observer(nullptr);
}

void Tracer::line(Ticks t, std::uint32_t pc, std::string_view category, std::string_view text) {
    // The cut_ test is needed even after the bus observer is disabled, because the exception
    // observer stays attached.
    if (cut_ || !o_.window.contains(t)) return;
    const std::size_t before = buffer_.size();
    fmt::format_to(std::back_inserter(buffer_), "{:>16}  0x{:08x}  {:<4}  {}\n", microseconds(t), pc, category, text);
    // A line is kept only while the cut line still fits after it, so that
    // the file never passes the limit.
    if (bytes_ + buffer_.size() - before + kCutLine.size() > o_.max_bytes) {
        // Cut between two lines; what follows runs untraced and unobserved.
        buffer_.resize(before);
        buffer_ += kCutLine;
        cut_ = true;
        cut_time_ = t;
        if (observer_ >= 0) m_.bus().enable_observer(observer_, false);
        return;
    }
    bytes_ += buffer_.size() - before;
    ++lines_;
    if (buffer_.size() >= (1 << 16)) flush();
}

void Tracer::flush() {
    if (file_) file_->write(buffer_);
    else out_ << buffer_;
    buffer_.clear();
    // A trace to the output that cannot be written (a full device, a closed
    // pipe) ends the run as a full trace file does.
    if (!file_ && !out_) throw output::WriteError("standard output", "cannot write the trace");
}

// The instruction stepped last, once it has retired (its icount counted):
// before its own accesses and exception events, or after its step.
void Tracer::flush_pending_insn() {
    // An unchanged count means the parked instruction has not executed, as when an exception is
    // entered first.
    if (!pending_.valid || m_.cpu().instructions() <= pending_.icount) return;
    // Cleared before printing, so that the call after the step does not print the line a second
    // time.
    pending_.valid = false;
    std::array<std::uint8_t, 4> bytes{};
    // A 16-bit instruction at the very end of a memory may have only two readable bytes; the other
    // two then stay zero.
    if (!m_.cpu().read_memory(pending_.pc, bytes.data(), 4) && !m_.cpu().read_memory(pending_.pc, bytes.data(), 2))
        return;
    line(pending_.time, pending_.pc, "insn", disasm_->text(pending_.pc, bytes.data()));
}

void Tracer::check_transfers(std::uint32_t pc) {
    if (!(o_.categories & kI2c)) return;
    const auto& all = m_.board().i2c_transfers();
    for (; transfers_seen_ < all.size(); ++transfers_seen_) {
        const signal::I2cTransfer& t = all[transfers_seen_];
        std::string bytes;
        for (std::size_t i = 0; i < t.data.size(); ++i)
            bytes += fmt::format(" {:02X}{}", t.data[i], i < t.ack.size() && t.ack[i] ? "" : "(nak)");
        line(t.end, pc, "i2c",
             fmt::format("START {:02X}{}{}{}, from {}", (t.address << 1) | (t.read ? 1 : 0), t.address_ack ? "" : "(nak)",
                         bytes, t.stop ? " STOP" : "", microseconds(t.start)));
    }
}

StopReason Tracer::run(std::uint64_t max_cycles) {
    if (!(o_.categories & kInsn)) return m_.run(max_cycles);
    Clock& clk = m_.clock();
    Cpu& cpu = m_.cpu();
    // Saturates instead of wrapping, so a huge max_cycles means no limit.
    const std::uint64_t end = max_cycles > ~0ull - clk.cycles ? ~0ull : clk.cycles + max_cycles;
    // Skipping ahead jumps over a wait in one step: inside the window every
    // instruction is executed, so that each one is in the trace.
    auto skip = [&](bool on) {
        // Restores skipping only if the tracer turned it off. The flag is a member because run()
        // can return inside the window, leaving a later call to restore it.
        if (on && skip_was_on_) cpu.set_skip(true), skip_was_on_ = false;
        if (!on && cpu.skip()) cpu.set_skip(false), skip_was_on_ = true;
    };
    while (clk.cycles < end) {
        const Ticks now = clk.now();
        if (now > o_.window.to || cut_) {
            skip(true);
            return m_.run(end - clk.cycles);
        }
        if (now < o_.window.from) {
            const std::uint64_t to = std::min(end, clk.cycle_at_or_after(o_.window.from));
            // Without this test a target already reached would repeat the loop with no progress;
            // instead the core falls through to a single step.
            if (to > clk.cycles) {
                const StopReason why = m_.run(to - clk.cycles);
                // CycleLimit only means that the window or the end was reached; any other reason
                // is a real stop.
                if (why != StopReason::CycleLimit) return why;
                continue;
            }
        }
        skip(false);
        // The exchange consumes the halt request, so it does not stop the next run as well.
        if (cpu.halt_flag().exchange(false)) return StopReason::Halted;
        pending_ = {true, cpu.pc(), now, cpu.instructions()};
        const StopReason why = cpu.step();
        flush_pending_insn();
        // Drops an instruction that did not retire in this step, so that it cannot appear later
        // with an old time.
        pending_.valid = false;
        if (why != StopReason::Step) return why;
        // Checked after the step, so a run that starts on a stop address moves off it first.
        if (cpu.has_stop_address(cpu.pc())) return StopReason::StopAddress;
    }
    return StopReason::CycleLimit;
}

void Tracer::finish() {
    if (finished_) return;
    finished_ = true;
    // Transfers that ended after the last observed access have no access of their own, so they
    // carry that access's pc.
    check_transfers(last_access_pc_);
    flush();
    if (file_) file_->commit();
    else if (!(out_ << std::flush)) throw output::WriteError("standard output", "cannot write the trace");
}

}  // namespace sim::trace
