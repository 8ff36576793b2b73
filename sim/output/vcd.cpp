#include "vcd.h"

#include <cctype>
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

std::string id_code(std::size_t i) {
    std::string s;
    do {
        s += char('!' + i % 94);
        i /= 94;
    } while (i);
    return s;
}

bool valid_name(std::string_view n) {
    if (n.empty()) return false;
    for (char c : n)
        if (c <= ' ' || c > '~') return false;
    return true;
}

}  // namespace

std::uint64_t ticks_to_ps(Ticks t) {
    return std::uint64_t((unsigned __int128)(t) * 5000 / 3 + (((unsigned __int128)(t) * 5000 % 3) == 2 ? 1 : 0));
}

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
        if (mant > (unsigned __int128)(1) << 90) throw Error(what, "too many digits");
        mant = mant * 10 + unsigned(c - '0');
        if (dot) scale *= 10;
    }
    if (!digits) throw Error(what, "not a time: expected a number with a unit (s, ms, us, ns, or t for ticks)");
    const std::string_view suffix = text.substr(i);
    if (suffix.empty()) {
        if (mant == 0) return 0;
        throw Error(what, "no unit: use s, ms, us, ns, or t for ticks");
    }
    for (const Unit& u : kUnits) {
        if (suffix != u.suffix) continue;
        if (u.suffix == "t" && dot) throw Error(what, "ticks are whole numbers");
        const unsigned __int128 num = mant * u.num, den = scale * u.den;
        const unsigned __int128 t = (num + den / 2) / den;
        if (t >= kNever) throw Error(what, "too large");
        return Ticks(t);
    }
    throw Error(what, fmt::format("unknown unit '{}': use s, ms, us, ns, or t for ticks", suffix));
}

TimeWindow parse_time_window(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        throw Error(fmt::format("time window '{}'", text), "expected FROM:TO (either may be empty), e.g. 1ms:3ms");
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
        if (k == s.size() || k == 0 || s.size() - k > 4) return false;
        stem = s.substr(0, k);
        n = std::stoi(std::string(s.substr(k)));
        return true;
    };
    std::size_t start = 0;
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

VcdWriter::VcdWriter(std::string path, std::vector<VcdSignal> signals, VcdOptions options)
    : signals_(std::move(signals)), options_(std::move(options)) {
    if (!valid_name(options_.scope)) throw Error(path, fmt::format("bad scope name '{}'", options_.scope));
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        if (!valid_name(signals_[i].name)) throw Error(path, fmt::format("bad signal name '{}'", signals_[i].name));
        for (std::size_t j = 0; j < i; ++j)
            if (signals_[j].name == signals_[i].name) throw Error(path, fmt::format("signal {} given twice", signals_[i].name));
    }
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

    file_ = std::make_unique<AtomicFile>(std::move(path));
    std::string head = "$comment tessmere-sim board signals $end\n$timescale 1 ps $end\n";
    head += fmt::format("$scope module {} $end\n", options_.scope);
    std::size_t n = 0;
    ids_.resize(signals_.size());
    for (std::size_t i = 0; i < signals_.size(); ++i) {
        if (!selected_[i]) continue;
        ids_[i] = id_code(n++);
        head += fmt::format("$var wire 1 {} {} $end\n", ids_[i], signals_[i].name);
    }
    head += "$upscope $end\n$enddefinitions $end\n";
    put(head);
}

VcdWriter::~VcdWriter() = default;  // an unfinished dump's temporary file goes with file_

std::optional<std::size_t> VcdWriter::index(std::string_view name) const {
    for (std::size_t i = 0; i < signals_.size(); ++i)
        if (signals_[i].name == name) return i;
    return std::nullopt;
}

void VcdWriter::put(std::string_view text) {
    buffer_ += text;
    if (buffer_.size() >= 1 << 16) flush();
}

void VcdWriter::flush() {
    file_->write(buffer_);
    buffer_.clear();
}

void VcdWriter::stamp(Ticks t) {
    if (t == last_stamp_) return;
    last_stamp_ = t;
    char digits[24];
    char* p = digits + sizeof digits;
    *--p = '\n';
    std::uint64_t ps = ticks_to_ps(t);
    do {
        *--p = char('0' + ps % 10);
        ps /= 10;
    } while (ps);
    *--p = '#';
    put(std::string_view(p, std::size_t(digits + sizeof digits - p)));
}

void VcdWriter::put_value(std::size_t signal, bool level) {
    buffer_ += level ? '1' : '0';
    buffer_ += ids_[signal];
    put("\n");
}

void VcdWriter::begin_dump() {
    started_ = true;
    stamp(options_.window.from);
    put("$dumpvars\n");
    for (std::size_t i = 0; i < signals_.size(); ++i)
        if (selected_[i]) put_value(i, level_[i]);
    put("$end\n");
}

void VcdWriter::change(std::size_t signal, Ticks time, bool level) {
    if (finished_) throw std::logic_error("VcdWriter::change after finish");
    if (signal >= signals_.size()) throw std::logic_error("VcdWriter::change: no such signal");
    if (time < last_time_) throw std::logic_error("VcdWriter::change: time went backwards");
    last_time_ = time;
    if (!selected_[signal] || level_[signal] == level) return;
    // A change at FROM or before it only sets the level dumped at FROM.
    if (time > options_.window.to) return;
    if (time <= options_.window.from) {
        level_[signal] = level;
        return;
    }
    if (!started_) begin_dump();
    level_[signal] = level;
    stamp(time);
    put_value(signal, level);
    ++written_;
}

void VcdWriter::finish(Ticks end) {
    if (finished_) throw std::logic_error("VcdWriter::finish twice");
    if (!started_) begin_dump();
    // A closing time stamp, so that viewers show the dump up to its end.
    const Ticks last = std::min(end, options_.window.to);
    if (last > last_stamp_) stamp(last);
    finished_ = true;
    flush();
    file_->commit();
}

}  // namespace sim::output
