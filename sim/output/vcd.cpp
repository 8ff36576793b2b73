/*
 * Records signal edges as a VCD dump and parses the times, sizes, windows and pin lists that
 * control it. The best timescale is known only after the last edge, so the work takes two passes:
 * change() appends to a temporary body stamped in ticks while gathering the gcd of the edge times,
 * then finish() picks the unit, writes the header and copies the body with its stamps converted.
 * Calls to change() must come in time order, and finish() once, after them. The size limit is
 * enforced during the first pass, with upper bounds for what the second will write.
 */
#include "vcd.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <stdexcept>

#include <fmt/format.h>

namespace sim::output {
namespace {

// Ticks per unit, as a fraction num/den (1 ns is 3/5 of a tick).
struct Unit {
    std::string_view suffix;
    unsigned __int128 num, den;
};
constexpr Unit kUnits[] = {
    {"ms", 600'000, 1}, {"us", 600, 1}, {"ns", 3, 5}, {"s", 600'000'000, 1}, {"t", 1, 1},
};

// Writes i in base 94 over the printable characters, lowest digit first: 0 is "!", 93 is "~" and
// 94 is "!" followed by a double quote. Different numbers give different codes.
std::string id_code(std::size_t i) {
    std::string s;
    do {
        s += char('!' + i % 94);
        i /= 94;
    } while (i);
    return s;
}

// VCD separates its fields by white space, so a name with a blank or control character would break
// the declaration it stands in. Bytes above '~' are refused too, whether char is signed or not.
bool valid_name(std::string_view n) {
    if (n.empty()) return false;
    for (char c : n)
        if (c <= ' ' || c > '~') return false;
    return true;
}

}  // namespace

constexpr std::string_view kCutNote = "$comment the dump stops here: it reached its size limit $end\n";
constexpr std::string_view kUnitNames[] = {"fs", "ps", "ns", "us", "ms", "s"};
constexpr int kFinest = -15, kCoarsest = 2;

// A time in ticks as num/den units: a tick is 5e6/3 fs.
struct Fraction {
    unsigned __int128 num, den;
};
// Starts from femtoseconds and multiplies den by ten for each decade above them: in ns den is
// 3,000,000, so 3 ticks are 15,000,000 / 3,000,000 = 5. The product needs 128 bits, since 64 would
// overflow from about 3.7e12 ticks, some 6,100 s.
Fraction in_units(Ticks t, Timescale unit) {
    unsigned __int128 den = 3;
    for (int k = kFinest; k < unit.exponent; ++k) den *= 10;
    return {(unsigned __int128)(t) * 5'000'000, den};
}
std::uint64_t floor_in(Ticks t, Timescale u) {
    const Fraction f = in_units(t, u);
    return std::uint64_t(f.num / f.den);
}
std::uint64_t ceil_in(Ticks t, Timescale u) {
    const Fraction f = in_units(t, u);
    return std::uint64_t((f.num + f.den - 1) / f.den);
}

std::string Timescale::text() const {
    static constexpr const char* kMultiples[] = {"1", "10", "100"};
    // Exponent -8 gives k = 7: 7 % 3 picks "10" and 7 / 3 picks "ns". This holds only for
    // exponents from kFinest to kCoarsest.
    const int k = exponent - kFinest;
    return fmt::format("{} {}", kMultiples[k % 3], kUnitNames[k / 3]);
}

Timescale parse_timescale(std::string_view text) {
    const std::string what = fmt::format("timescale '{}'", text);
    std::string t;
    for (char c : text)
        if (c != ' ') t += c;
    int zeros = -1;
    std::size_t i = 0;
    // The longest number is tried first; otherwise "100ns" would match "10" and leave "0ns" as its
    // unit. With no match zeros stays -1, which skips the search and leads to the error. "10ns"
    // becomes -15 + 2 * 3 + 1 = -8.
    if (t.rfind("100", 0) == 0) zeros = 2, i = 3;
    else if (t.rfind("10", 0) == 0) zeros = 1, i = 2;
    else if (t.rfind("1", 0) == 0) zeros = 0, i = 1;
    const std::string_view unit = std::string_view(t).substr(i);
    for (std::size_t u = 0; zeros >= 0 && u < std::size(kUnitNames); ++u)
        if (unit == kUnitNames[u]) return Timescale{kFinest + int(u) * 3 + zeros};
    throw Error(what, "expected 1, 10 or 100 of s, ms, us, ns, ps or fs, e.g. 10ns");
}

// Finds the coarsest unit in which every multiple of gcd is a whole number. Three ticks are 5 ns,
// so a gcd that is not a multiple of 3 has no exact decimal unit, and one that is gets at least 1
// ns. A gcd of 6 is 10,000,000 fs, which has seven zeros and gives 10 ns. A gcd of 0 means no edge
// was written.
std::optional<Timescale> exact_timescale(Ticks gcd) {
    if (gcd == 0 || gcd % 3 != 0) return std::nullopt;
    unsigned __int128 fs = (unsigned __int128)(gcd / 3) * 5'000'000;
    int e = kFinest;
    while (e < kCoarsest && fs % 10 == 0) fs /= 10, ++e;
    return Timescale{e};
}

std::uint64_t ticks_in(Ticks t, Timescale unit) {
    const Fraction f = in_units(t, unit);
    // Rounds to the nearest, halves up, without leaving integers: 1 tick is 1.67 ns and gives 2.
    return std::uint64_t((2 * f.num + f.den) / (2 * f.den));
}

// The number is kept as an integer mantissa over a power of ten, so no floating point is involved:
// "1.5us" is 15 over 10, and 15 * 600 / 10 gives 900 ticks.
Ticks parse_time(std::string_view text) {
    const std::string what = fmt::format("time '{}'", text);
    std::size_t i = 0;
    unsigned __int128 mant = 0, scale = 1;
    bool digits = false, dot = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' && !dot) {
            dot = true;
            continue;
        }
        if (c < '0' || c > '9') break;
        digits = true;
        // Tested before the multiplication: the mantissa stays below 2^94, and times the largest
        // factor, 600,000,000, it still fits in 128 bits.
        if (mant > (unsigned __int128)(1) << 90) throw Error(what, "too many digits");
        mant = mant * 10 + unsigned(c - '0');
        if (dot) scale *= 10;
    }
    if (!digits) throw Error(what, "not a time: expected a number with a unit (s, ms, us, ns, or t for ticks)");
    const std::string_view suffix = text.substr(i);
    if (suffix.empty()) {
        // Zero is the same in every unit, so it alone may stand without one.
        if (mant == 0) return 0;
        throw Error(what, "no unit: use s, ms, us, ns, or t for ticks");
    }
    for (const Unit& u : kUnits) {
        if (suffix != u.suffix) continue;
        if (u.suffix == "t" && dot) throw Error(what, "ticks are whole numbers");
        const unsigned __int128 num = mant * u.num, den = scale * u.den;
        // Rounds to the nearest tick: 1ns is 3/5 of a tick, and (3 + 2) / 5 = 1.
        const unsigned __int128 t = (num + den / 2) / den;
        if (t >= kNever) throw Error(what, "too large");
        return Ticks(t);
    }
    throw Error(what, fmt::format("unknown unit '{}': use s, ms, us, ns, or t for ticks", suffix));
}

std::uint64_t parse_byte_size(std::string_view text) {
    const std::string what = fmt::format("size '{}'", text);
    std::size_t i = 0;
    std::uint64_t n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Tested before each further digit, so that n * 10 cannot wrap.
        if (n > (std::uint64_t(1) << 50)) throw Error(what, "too large");
        n = n * 10 + std::uint64_t(text[i] - '0');
    }
    if (i == 0) throw Error(what, "not a size: expected a number of bytes, optionally with k, M or G");
    const std::string_view suffix = text.substr(i);
    unsigned shift = 0;
    if (suffix == "k" || suffix == "K") shift = 10;
    else if (suffix == "M") shift = 20;
    else if (suffix == "G") shift = 30;
    else if (!suffix.empty()) throw Error(what, fmt::format("unknown unit '{}': use k, M or G", suffix));
    // Bounds the result to 2^62 before the shift, so no bits are lost: with G, n may be at most
    // 2^32.
    if (n > (std::uint64_t(1) << (62 - shift))) throw Error(what, "too large");
    if (n == 0) throw Error(what, "must be more than zero");
    return n << shift;
}

TimeWindow parse_time_window(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        throw Error(fmt::format("time window '{}'", text), "expected FROM:TO (either may be empty), e.g. 1ms:3ms");
    // An empty side keeps the default of TimeWindow. FROM equal to TO is accepted. A second colon
    // ends up in the TO text, where parse_time() refuses it as part of the unit.
    TimeWindow w;
    const std::string_view a = text.substr(0, colon), b = text.substr(colon + 1);
    if (!a.empty()) w.from = parse_time(a);
    if (!b.empty()) w.to = parse_time(b);
    if (w.to < w.from) throw Error(fmt::format("time window '{}'", text), "ends before it begins");
    return w;
}

std::vector<std::string> parse_pin_list(std::string_view text) {
    std::vector<std::string> pins;
    const std::string what = fmt::format("pin list '{}'", text);
    auto split_number = [](std::string_view s, std::string_view& stem, int& n) {
        std::size_t k = s.size();
        while (k > 0 && std::isdigit(static_cast<unsigned char>(s[k - 1]))) --k;
        // Refuses an end without digits, one without a stem, and more than four digits; the last
        // keeps stoi in range and a range to 10,000 names at most.
        if (k == s.size() || k == 0 || s.size() - k > 4) return false;
        stem = s.substr(0, k);
        n = std::stoi(std::string(s.substr(k)));
        return true;
    };
    std::size_t start = 0;
    // The test is <= so that a trailing comma, or an empty text, still gives one last empty entry
    // and is refused.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view item = text.substr(start, end - start);
        if (item.empty()) throw Error(what, "empty entry");
        const std::size_t dash = item.find('-');
        if (dash == std::string_view::npos) {
            pins.emplace_back(item);
        } else {
            std::string_view s1, s2;
            int n1 = 0, n2 = 0;
            if (!split_number(item.substr(0, dash), s1, n1) || !split_number(item.substr(dash + 1), s2, n2) || s1 != s2 ||
                n2 < n1)
                throw Error(what, fmt::format("bad range '{}': expected e.g. PD0-PD7", item));
            for (int n = n1; n <= n2; ++n) pins.push_back(fmt::format("{}{}", s1, n));
        }
        start = end + 1;
    }
    return pins;
}

// Names, pins, buses and the size limit are all checked before any file is opened, so a bad
// request leaves nothing behind. With open false only these checks are made.
VcdWriter::VcdWriter(std::string path, std::vector<VcdSignal> signals, VcdOptions options, bool open)
    : signals_(std::move(signals)), options_(std::move(options)) {
    if (!valid_name(options_.scope)) throw Error(path, fmt::format("bad scope name '{}'", options_.scope));
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        if (!valid_name(signals_[i].name)) throw Error(path, fmt::format("bad signal name '{}'", signals_[i].name));
        for (std::size_t j = 0; j < i; ++j)
            if (signals_[j].name == signals_[i].name) throw Error(path, fmt::format("signal {} given twice", signals_[i].name));
    }
    // An empty pin list selects every signal; otherwise each starts unselected and the loop below
    // turns on those that are named.
    selected_.assign(signals_.size(), options_.pins.empty());
    for (const std::string& p : options_.pins) {
        const auto k = index(p);
        if (!k) {
            std::string known;
            for (const VcdSignal& s : signals_) known += (known.empty() ? "" : " ") + s.name;
            throw Error(path, fmt::format("no signal {} to dump (known: {})", p, known));
        }
        selected_[*k] = true;
    }
    for (const VcdSignal& s : signals_) level_.push_back(s.initial);
    std::size_t n = 0;
    ids_.resize(signals_.size());
    for (std::size_t i = 0; i < signals_.size(); ++i)
        if (selected_[i]) ids_[i] = id_code(n++);
    buses_of_.resize(signals_.size());
    for (const VcdBus& b : options_.buses) {
        if (!valid_name(b.name) || b.members.empty()) throw Error(path, fmt::format("bad bus '{}'", b.name));
        Bus bus{b.name, "", {}, false};
        for (const std::string& m : b.members) {
            const auto k = index(m);
            if (!k) throw Error(path, fmt::format("bus {}: no signal {}", b.name, m));
            bus.members.push_back(*k);
        }
        if (!std::all_of(bus.members.begin(), bus.members.end(), [&](std::size_t k) { return bool(selected_[k]); }))
            continue;  // not all of it is dumped
        // n carries on from the signals' codes, so a bus and a signal cannot share one.
        bus.id = id_code(n++);
        for (std::size_t k : bus.members) buses_of_[k].push_back(buses_.size());
        buses_.push_back(std::move(bus));
    }

    // What the file holds besides the changes: the longest header any unit
    // may give, and what finish() adds (a closing stamp of at most 20
    // digits, the note of a cut).
    for (int e = kFinest; e <= kCoarsest; ++e)
        for (bool exact : {false, true}) fixed_bytes_ = std::max<std::uint64_t>(fixed_bytes_, header_for(Timescale{e}, exact).size());
    // 22 is '#', 20 digits and the newline.
    tail_bytes_ = 22 + kCutNote.size();
    // The most that one stamp can bring: a signal's line is its level, its code and a newline, and
    // a bus's line is 'b', one digit per member, a space, its code and a newline.
    for (std::size_t i = 0; i < signals_.size(); ++i)
        if (selected_[i]) stamp_max_ += 2 + ids_[i].size();
    for (const Bus& b : buses_) stamp_max_ += 3 + b.members.size() + b.id.size();
    // The dump's start: its first stamp, $dumpvars and every level.
    const std::uint64_t least = fixed_bytes_ + tail_bytes_ + stamp_bytes(options_.window.from) + 16 + stamp_max_;
    if (least > options_.max_bytes)
        throw Error(path, fmt::format("a size limit of {} bytes is too small for the header and first levels of "
                                      "these signals ({} bytes)", options_.max_bytes, least));
    if (!open) return;

    file_ = std::make_unique<AtomicFile>(path);
    // Never committed: beside the destination, or where temporary files go
    // when the destination is written in place (a device, a FIFO, "-").
    const char* tmp = std::getenv("TMPDIR");
    body_ = std::make_unique<AtomicFile>(file_->in_place() ? std::string(tmp && *tmp ? tmp : "/tmp") + "/vcd.body"
                                                           : path + ".body");
}

// Called for every unit by the constructor, to find the longest header, and once more by finish()
// for the real one. The bound holds only while the signals, codes and buses stay as the
// constructor left them.
std::string VcdWriter::header_for(Timescale unit, bool exact) const {
    std::string head = exact ? fmt::format("$comment tessmere-sim board signals, every edge exact in {} $end\n", unit.text())
                             : fmt::format("$comment tessmere-sim board signals, each time rounded to the nearest {} "
                                           "(the simulator counts ticks of 1/600 us, a 600 MHz clock) $end\n", unit.text());
    head += fmt::format("$timescale {} $end\n", unit.text());
    head += fmt::format("$scope module {} $end\n", options_.scope);
    for (std::size_t i = 0; i < signals_.size(); ++i)
        if (selected_[i]) head += fmt::format("$var wire 1 {} {} $end\n", ids_[i], signals_[i].name);
    for (const Bus& b : buses_) head += fmt::format("$var wire {} {} {} $end\n", b.members.size(), b.id, b.name);
    head += "$upscope $end\n$enddefinitions $end\n";
    return head;
}

VcdWriter::~VcdWriter() = default;  // an unfinished dump's temporary file goes with file_

std::optional<std::size_t> VcdWriter::index(std::string_view name) const {
    for (std::size_t i = 0; i < signals_.size(); ++i)
        if (signals_[i].name == name) return i;
    return std::nullopt;
}

// The writers of values add their pieces to buffer_ directly and end with put("\n"), so the 64 KiB
// test runs at the end of a line.
void VcdWriter::put(std::string_view text) {
    buffer_ += text;
    if (buffer_.size() >= 1 << 16) flush();
}

void VcdWriter::flush() {
    body_->write(buffer_);
    bytes_ += buffer_.size();
    buffer_.clear();
}

// The most bytes that the stamp of time t can take in the file: rounded
// up, in the finest unit finish() may pick (the one forced, else 1 ns: an
// exact unit is never finer).
std::uint64_t VcdWriter::stamp_bytes(Ticks t) const {
    // With no unit forced, 600 ticks are 1000 ns: four digits and 6 bytes in all. Forced to 1 us,
    // the same stamp takes 3.
    std::uint64_t v = ceil_in(t, options_.timescale.value_or(Timescale{-9}));
    std::uint64_t n = 2;  // '#' and the newline
    do {
        ++n;
        v /= 10;
    } while (v);
    return n;
}

// Stamps in the body are in ticks; finish() converts them.
void VcdWriter::stamp(Ticks t) {
    if (t == last_stamp_) return;
    // Buses changed at the previous stamp have to be written under it, before the new stamp line.
    // This works because change() updates level_ only after calling stamp().
    put_dirty_buses();
    last_stamp_ = t;
    stamps_bytes_ += stamp_bytes(t);
    char digits[24];
    char* p = digits + sizeof digits;
    *--p = '\n';
    do {
        *--p = char('0' + t % 10);
        t /= 10;
    } while (t);
    *--p = '#';
    const std::size_t n = std::size_t(digits + sizeof digits - p);
    // A stamp is counted twice: here as it stands in the body, in ticks, and above in
    // stamps_bytes_ as the most it may take in the finished file.
    stamps_in_body_ += n;
    put(std::string_view(p, n));
}

void VcdWriter::put_bus(const Bus& bus) {
    // Members go out in the order given, so the first one is the most significant bit. Unlike a
    // single signal's value, a vector needs the space before its code.
    buffer_ += 'b';
    for (std::size_t k : bus.members) buffer_ += level_[k] ? '1' : '0';
    buffer_ += ' ';
    buffer_ += bus.id;
    put("\n");
}

// A bus's value is written once per stamp, after all its members' changes.
void VcdWriter::put_dirty_buses() {
    for (Bus& b : buses_)
        if (b.dirty) {
            b.dirty = false;
            put_bus(b);
        }
}

void VcdWriter::put_value(std::size_t signal, bool level) {
    buffer_ += level ? '1' : '0';
    buffer_ += ids_[signal];
    put("\n");
}

// Runs late, from the first edge after FROM or else from finish(), so that level_ already holds
// every change up to FROM.
void VcdWriter::begin_dump() {
    started_ = true;
    stamp(options_.window.from);
    put("$dumpvars\n");
    for (std::size_t i = 0; i < signals_.size(); ++i)
        if (selected_[i]) put_value(i, level_[i]);
    for (const Bus& b : buses_) put_bus(b);
    put("$end\n");
}

void VcdWriter::change(std::size_t signal, Ticks time, bool level) {
    if (finished_) throw std::logic_error("VcdWriter::change after finish");
    if (signal >= signals_.size()) throw std::logic_error("VcdWriter::change: no such signal");
    if (time < last_time_) throw std::logic_error("VcdWriter::change: time went backwards");
    // Updated before the filters below, so the time order is enforced across all signals,
    // including those that are not dumped.
    last_time_ = time;
    // A repeat of the current level is no edge: it writes nothing and does not count towards the
    // gcd.
    if (!selected_[signal] || level_[signal] == level) return;
    // A change at FROM or before it only sets the level dumped at FROM.
    if (time > options_.window.to) return;
    if (time <= options_.window.from) {
        level_[signal] = level;
        return;
    }
    if (cut_) return;
    if (!started_) begin_dump();
    // The dump is cut between two stamps, never inside one: every change
    // before cut_time() is there, none from it on. A stamp holds at most
    // one change per signal and one value per bus (stamp_max_), so a new
    // one starts only when all of it and the end of the file still fit.
    if (time != last_stamp_ && file_bytes() + stamp_bytes(time) + stamp_max_ + tail_bytes_ > options_.max_bytes) {
        cut_ = true;
        cut_time_ = time;
        return;
    }
    // The stamp comes before the level changes, because it may first write the buses of the
    // previous stamp from level_.
    stamp(time);
    level_[signal] = level;
    put_value(signal, level);
    for (std::size_t b : buses_of_[signal]) buses_[b].dirty = true;
    // gcd(0, t) is t, so the first edge sets the value. Edges at 600 and 900 ticks give 300, which
    // is 500 ns, and so a 100 ns unit. The window's start and the closing stamp are left out and
    // may be rounded.
    edge_gcd_ = std::gcd(edge_gcd_, time);
    ++written_;
}

void VcdWriter::finish(Ticks end) {
    if (finished_) throw std::logic_error("VcdWriter::finish twice");
    if (!started_) begin_dump();
    // A closing time stamp, so that viewers show the dump up to its end.
    const Ticks last = std::min({end, options_.window.to, cut_time_});
    // Needed even when no closing stamp follows, as the buses changed at the last edge are still
    // waiting.
    put_dirty_buses();
    if (last > last_stamp_) {
        stamp(last);
        // Remembered so that convert_body() can tell this stamp from an edge and round it up.
        closing_ = last;
    }
    if (cut_) put(kCutNote);
    finished_ = true;
    flush();
    // A forced unit wins over the exact one. It is exact when the gcd is a whole number of units,
    // since every edge is a multiple of the gcd. Without one, 1 ns is the fallback, and a dump
    // with no edges counts as exact.
    if (const auto exact = exact_timescale(edge_gcd_); options_.timescale) {
        unit_ = *options_.timescale;
        const Fraction f = in_units(edge_gcd_, unit_);
        exact_ = f.num % f.den == 0;
    } else {
        unit_ = exact.value_or(Timescale{-9});
        exact_ = exact || edge_gcd_ == 0;
    }
    file_->write(header_for(unit_, exact_));
    convert_body(*file_);
    body_->discard();
    file_->commit();
}

// Copies the body with each stamp in the file's unit: edges to the nearest,
// the window's start down and the closing stamp up; a stamp that rounds to
// the one before it is dropped (its changes join that one).
void VcdWriter::convert_body(AtomicFile& out) {
    // The body is read back through a second handle, which sees only what has left the first
    // stream's buffer.
    if (std::fflush(body_->stream()) != 0) throw Error(body_->path(), "cannot write");
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(body_->temp_path().c_str(), "rb"), std::fclose);
    if (!in) throw Error(body_->temp_path(), "cannot read back");
    std::string text, pending;
    std::vector<char> chunk(1 << 20);
    bool first = true;
    std::uint64_t previous = 0;
    for (;;) {
        const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), in.get());
        pending.append(chunk.data(), n);
        // A short read means the end or an error; ferror() tells them apart after the loop, and
        // its exception leaves finish() before the commit.
        const bool eof = n < chunk.size();
        std::size_t start = 0;
        for (;;) {
            const std::size_t nl = pending.find('\n', start);
            if (nl == std::string::npos) break;
            const std::string_view line(pending.data() + start, nl - start);
            start = nl + 1;
            // The first character is enough to find a stamp: a code may contain '#', but value
            // lines begin with 0, 1 or b, and the others with '$'.
            if (line.empty() || line[0] != '#') {
                text.append(line);
                text += '\n';
                continue;
            }
            Ticks t = 0;
            for (char c : line.substr(1)) t = t * 10 + Ticks(c - '0');
            // In a 1 us unit, 1000 ticks (1.67 us) become 1 as the window's start and 2 as an
            // edge; 700 ticks (1.17 us) become 1 as an edge but 2 as the closing stamp, so the
            // dump does not end early.
            const std::uint64_t v = first ? floor_in(t, unit_) : t == closing_ ? ceil_in(t, unit_) : ticks_in(t, unit_);
            if (!first && v == previous) continue;
            first = false;
            previous = v;
            text += fmt::format("#{}\n", v);
        }
        // Drops the finished lines and keeps the piece of a line that the chunk cut off, to be
        // completed by the next read.
        pending.erase(0, start);
        if (text.size() >= (1 << 20) || eof) {
            out.write(text);
            text.clear();
        }
        if (eof) break;
    }
    if (std::ferror(in.get())) throw Error(body_->temp_path(), "cannot read back");
}

}  // namespace sim::output
