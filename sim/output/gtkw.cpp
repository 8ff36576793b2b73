/*
 * Builds the text of a GTKWave save file in memory and writes it atomically. Each group that has
 * traces becomes an opening flag and heading, its traces, and a closing pair with the same name.
 * gtkw_time() and gtkw_path_for() give callers a start time and a file name that fit the dump.
 */
#include "gtkw.h"

#include <fmt/format.h>

namespace sim::output {
namespace {

// Trace flags of GTKWave's save files (hex after '@').
constexpr unsigned kRightJustify = 0x20, kHex = 0x02, kBinary = 0x08, kBlank = 0x200;
constexpr unsigned kGroupBegin = 0x800000, kGroupEnd = 0x1000000;

}  // namespace

std::string gtkw_text(const std::string& vcd_file, const std::string& scope, const std::vector<GtkwGroup>& groups,
                      std::uint64_t timestart) {
    std::string t = "[*] tessmere-sim: the board's signals, grouped by what they carry\n";
    t += fmt::format("[dumpfile] \"{}\"\n", vcd_file);
    t += fmt::format("[timestart] {}\n[size] 1400 700\n[signals_width] 200\n", timestart);
    for (const GtkwGroup& g : groups) {
        if (g.traces.empty()) continue;
        t += fmt::format("@{:x}\n-{}\n", kGroupBegin | kBlank, g.name);
        for (const GtkwTrace& tr : g.traces) {
            if (tr.members.empty()) {
                t += fmt::format("@{:x}\n{}.{}\n", kRightJustify | kBinary, scope, tr.name);
                continue;
            }
            // A bus is one line: '#', its name in braces, then its members, most significant
            // first. Its flags come to 0x22 for hex, while a single signal gets 0x28 for binary.
            t += fmt::format("@{:x}\n#{{{}.{}}}", kRightJustify | kHex, scope, tr.name);
            for (const std::string& m : tr.members) t += fmt::format(" {}.{}", scope, m);
            t += "\n";
        }
        t += fmt::format("@{:x}\n-{}\n", kGroupEnd | kBlank, g.name);
    }
    return t;
}

void write_gtkw(const std::string& path, const std::string& vcd_file, const std::string& scope,
                const std::vector<GtkwGroup>& groups, std::uint64_t timestart) {
    write_file_atomic(path, gtkw_text(vcd_file, scope, groups, timestart));
}

std::uint64_t gtkw_time(Ticks t, Timescale unit) {
    // GTKWave keeps a dump's times in the SI prefix of its timescale,
    // times the timescale's 1, 10 or 100.
    const int prefix = unit.exponent >= 0 ? unit.exponent / 3 * 3 : -((-unit.exponent + 2) / 3 * 3);
    std::uint64_t factor = 1;
    for (int e = prefix; e < unit.exponent; ++e) factor *= 10;
    // For 10 ns, exponent -8 has prefix -9 and factor 10, so 600 ticks are 100 units and the
    // result is 1000. Rounding comes first, in the dump's unit, as it does for the dump's edges.
    return ticks_in(t, unit) * factor;
}

std::string gtkw_path_for(const std::string& vcd_path) {
    const std::string ext = ".vcd";
    // The name must be longer than the extension, so a bare ".vcd" becomes ".vcd.gtkw".
    if (vcd_path.size() > ext.size() && vcd_path.compare(vcd_path.size() - ext.size(), ext.size(), ext) == 0)
        return vcd_path.substr(0, vcd_path.size() - ext.size()) + ".gtkw";
    return vcd_path + ".gtkw";
}

}  // namespace sim::output
