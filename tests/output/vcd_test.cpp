// The VCD writer: its text, time window and pin selection, and a hand-made
// I2C transfer read back by sigrok-cli's I2C decoder.
#include <cmath>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/common/scratch_dir.h"
#include "sim/output/gtkw.h"
#include "sim/output/vcd.h"

namespace {

namespace fs = std::filesystem;
namespace output = sim::output;
using sim::Ticks;

// A scratch folder of this process, removed at the end of the test.
// This program's scratch folders.
struct ScratchDir : testutil::ScratchDir {
    explicit ScratchDir(const std::string& name) : testutil::ScratchDir("vcd-test", name) {}
};

using testutil::read_text;

// ---- parsing of the command line's time and pin arguments -----------------

TEST(VcdArguments, TimesAreExactDecimalsInTicks) {
    struct Case {
        const char* text;
        Ticks ticks;
    };
    // There are 600,000,000 ticks in a second, so one tick is 5/3 ns. Values between ticks go to
    // the nearest: 1 ns is 0.6 tick and gives 1, while 0.7 ns is 0.42 tick and gives 0. The suffix
    // t counts ticks directly.
    const Case cases[] = {
        {"0", 0},          {"2s", 1'200'000'000}, {"1.5ms", 900'000}, {"250us", 150'000}, {"40ns", 24},
        {"1ns", 1},        {"0.7ns", 0},          {"5ns", 3},         {"1200t", 1200},    {"0.000001s", 600},
        {"12.25us", 7350},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(output::parse_time(c.text), c.ticks);
    }
    // A unit is required, and signs, spaces and exponents are refused. So are a fraction of a tick
    // and a value too large for the tick count.
    for (const char* bad : {"", "5", "ms", "1.5t", "3 ms", "1x", "-1ms", "1e3us", "99999999999999999999s"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(output::parse_time(bad), output::Error);
    }
}

TEST(VcdArguments, WindowsAndPinLists) {
    auto w = output::parse_time_window("1ms:3ms");
    EXPECT_EQ(w.from, 600'000u);
    EXPECT_EQ(w.to, 1'800'000u);
    // An empty left side means from time 0, and an empty right side means no end, held as kNever.
    w = output::parse_time_window(":2us");
    EXPECT_EQ(w.from, 0u);
    EXPECT_EQ(w.to, 1200u);
    w = output::parse_time_window("500us:");
    EXPECT_EQ(w.from, 300'000u);
    EXPECT_EQ(w.to, sim::kNever);
    // In turn: the end before the start, no colon, an end without a unit, and text that is no
    // time.
    for (const char* bad : {"3ms:1ms", "1ms", "1ms:2", "a:b"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(output::parse_time_window(bad), output::Error);
    }
    // A range includes both ends, and the pins come out in the order written, so PA4 stays last
    // and is not sorted to the front.
    EXPECT_EQ(output::parse_pin_list("PB0,PB2-PB3,PD0-PD2,PA4"),
              (std::vector<std::string>{"PB0", "PB2", "PB3", "PD0", "PD1", "PD2", "PA4"}));
    // Empty entries are refused, also after a trailing comma. A range must count upward, stay
    // within one port and have a number at both ends.
    for (const char* bad : {"", "PB0,,PB1", "PB3-PB1", "PB2-PD3", "PB-PB3", "PB0,"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(output::parse_pin_list(bad), output::Error);
    }
}

TEST(VcdArguments, SizesInBytesWithBinaryUnits) {
    struct Case {
        const char* text;
        std::uint64_t bytes;
    };
    // Suffixes are powers of 1024 in either case: 64k is 64 x 1024 = 65536. 4096G is 2 to the
    // power 42, so a 32-bit size would not hold it.
    for (const Case& c : {Case{"5000", 5000}, Case{"64k", 65536}, Case{"64K", 65536}, Case{"100M", 100ull << 20},
                          Case{"1G", 1ull << 30}, Case{"4096G", 4096ull << 30}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(output::parse_byte_size(c.text), c.bytes);
    }
    // Zero is refused with or without a suffix, as are fractions, spaces and longer suffixes.
    // 99999999999G is a valid number before scaling but passes 64 bits once multiplied by 2 to the
    // power 30.
    for (const char* bad : {"", "M", "0", "0k", "12X", "1.5G", "-1", "1 G", "99999999999G", "1Gb"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(output::parse_byte_size(bad), output::Error);
    }
}

TEST(VcdTimescale, UnitsParseAndPrint) {
    struct Case {
        const char* text;
        int exponent;
        const char* printed;
    };
    // The exponent is the power of ten in seconds and is all that is kept. 10 ns is 10 to the
    // power -8; printing recovers both the 10 and the ns from it, whatever spacing was parsed.
    const Case cases[] = {
        {"1ns", -9, "1 ns"}, {"10 ns", -8, "10 ns"}, {"100ps", -10, "100 ps"}, {"1fs", -15, "1 fs"},
        {"1us", -6, "1 us"}, {"100ms", -1, "100 ms"}, {"1s", 0, "1 s"},    {"100s", 2, "100 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(output::parse_timescale(c.text).exponent, c.exponent);
        EXPECT_EQ(output::Timescale{c.exponent}.text(), c.printed);
    }
    // VCD allows only 1, 10 or 100 in front of a unit from s down to fs, so 2ns and 1000ns fail,
    // and so does a number or a unit alone.
    for (const char* bad : {"", "ns", "2ns", "1000ns", "1 ks", "10", "1e-9s"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(output::parse_timescale(bad), output::Error);
    }
}

TEST(VcdTimescale, CoarsestExactUnitOfTheEdgesGcd) {
    struct Case {
        Ticks gcd;
        int exponent;  // 99: no exact unit
    };
    const Case cases[] = {
        {3, -9},                 // 5 ns
        {12, -8},                // 20 ns: one cycle at 50 MHz
        {96, -8},                // 160 ns: PB0 at 6.25 MHz
        {6000, -5},              // 10 us
        {600'000, -3},           // 1 ms
        {600'000'000ull * 300, 2},  // 300 s: no unit above 100 s
        {1, 99},   {100, 99},    // 6 MHz: 166.67 ns
        {0, 99},                 // no edges
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gcd);
        const auto unit = output::exact_timescale(c.gcd);
        // An absent result is mapped to 99, the table's mark for no exact unit. One tick is 5/3
        // ns, so a spacing must be a multiple of 3 ticks to be a whole number of any decimal unit;
        // 1 and 100 ticks are not. 96 ticks are 160 ns, which 10 ns divides and 100 ns does not.
        EXPECT_EQ(unit ? unit->exponent : 99, c.exponent);
    }
}

TEST(VcdTimescale, NanosecondsNameEveryTick) {
    const output::Timescale ns{-9};
    EXPECT_EQ(output::ticks_in(1, ns), 2u);   // 1.67
    EXPECT_EQ(output::ticks_in(2, ns), 3u);   // 3.33
    EXPECT_EQ(output::ticks_in(12, ns), 20u);
    // One second of ticks gives 10 to the power 12 picoseconds, so the conversion has to carry
    // large values without overflow.
    EXPECT_EQ(output::ticks_in(600'000'000, output::Timescale{-12}), 1'000'000'000'000u);
    // Rounded to 1 ns, each time is within 1/3 ns and gives its tick back.
    for (Ticks t = 0; t < 3000; ++t) {
        const std::uint64_t v = output::ticks_in(t, ns);
        // 5t / 3 is a whole number or lies 1/3 from the nearest one, which gives the bound; the
        // 1e-9 absorbs floating-point error in the comparison.
        ASSERT_LE(std::abs(double(v) - double(t) * 5 / 3), 1.0 / 3 + 1e-9) << t;
        // Integer inverse of the rounding. Tick 2 is written as 3 ns, and (3 x 3 + 2) / 5 = 11 / 5
        // = 2.
        ASSERT_EQ((v * 3 + 2) / 5, t) << t;
    }
}

// ---- the file ----------------------------------------------------------------

TEST(VcdWriter, WritesHeaderInitialValuesAndChanges) {
    const ScratchDir scratch("text");
    const std::string& dir = scratch.path;
    // Each entry is a name and its level at time 0. change() takes the position in this list as
    // its first argument, so index 1 is PB3.
    output::VcdWriter vcd(dir + "/a.vcd", {{"PB2", true}, {"PB3", true}, {"PA4", false}});
    EXPECT_FALSE(fs::exists(dir + "/a.vcd")) << "nothing in place before finish";
    vcd.change(0, 0, true);    // no change: dropped
    vcd.change(2, 0, true);    // at time 0: the initial value
    vcd.change(1, 3, false);   // 5 ns
    vcd.change(0, 6, false);   // 10 ns
    vcd.change(1, 6, true);    // same time stamp
    vcd.change(1, 7, true);    // no change
    // 12 ticks are 20 ns, which becomes the closing #20 stamp although no signal changes there.
    vcd.finish(12);
    // Counts PB3 at 5 ns and both changes at 10 ns. Repeated levels and the change at time 0 are
    // not counted.
    EXPECT_EQ(vcd.changes_written(), 3u);
    // The edges at 3 and 6 ticks have a common divisor of 3 ticks, or 5 ns, so the writer settles
    // on 1 ns. Signals get the one-character codes !, \" and # in list order, and changes that
    // share a time share one stamp.
    EXPECT_EQ(read_text(dir + "/a.vcd"),
              "$comment tessmere-sim board signals, every edge exact in 1 ns $end\n"
              "$timescale 1 ns $end\n"
              "$scope module board $end\n"
              "$var wire 1 ! PB2 $end\n"
              "$var wire 1 \" PB3 $end\n"
              "$var wire 1 # PA4 $end\n"
              "$upscope $end\n"
              "$enddefinitions $end\n"
              "#0\n$dumpvars\n1!\n1\"\n1#\n$end\n"
              "#5\n0\"\n"
              "#10\n0!\n1\"\n"
              "#20\n");
    EXPECT_TRUE(vcd.exact());
    EXPECT_EQ(fs::directory_iterator(dir)->path().filename(), "a.vcd");
}

TEST(VcdWriter, WindowAndPinSelection) {
    const ScratchDir scratch("window");
    const std::string& dir = scratch.path;
    output::VcdOptions opt;
    // Ticks 100 to 200, or 166.7 to 333.3 ns.
    opt.window = {100, 200};
    opt.pins = {"PB3"};
    output::VcdWriter vcd(dir + "/w.vcd", {{"PB0"}, {"PB3"}}, opt);
    vcd.change(1, 30, true);   // before the window: the level at its start
    vcd.change(0, 40, true);   // not selected
    vcd.change(1, 100, false); // at its start: still the initial level
    vcd.change(1, 150, true);
    vcd.change(1, 201, false); // after it
    // The run ends long after the window, yet the last stamp is that of the window's end.
    vcd.finish(1000);
    const std::string text = read_text(dir + "/w.vcd");
    EXPECT_EQ(text.find("PB0"), std::string::npos);
    EXPECT_NE(text.find("$var wire 1 ! PB3 $end\n"), std::string::npos);
    // 21 is the length of the marker line with its newline, so body starts at the first time
    // stamp.
    const std::string body = text.substr(text.find("$enddefinitions $end\n") + 21);
    // One edge at 150 ticks (250 ns): 10 ns units. The window's ends are
    // not edges: its start (166.7 ns) is rounded down, its end (333.3 ns) up.
    EXPECT_NE(text.find("$timescale 10 ns $end"), std::string::npos);
    // The initial 0 is the level left by the change at tick 100, not the 1 set at tick 30. PB3 is
    // the first signal selected and so gets the code !, although it is second in the list.
    EXPECT_EQ(body, "#16\n$dumpvars\n0!\n$end\n#25\n1!\n#34\n");
}

TEST(VcdWriter, EdgesOffTheUnitAreRoundedAndSaySo) {
    const ScratchDir scratch("rounded");
    struct Case {
        const char* name;
        std::optional<output::Timescale> forced;
        const char* timescale;
        bool exact;
        const char* body;
    };
    // Edges at 100 and 200 ticks (166.67 and 333.33 ns: the 6 MHz clock) and
    // at 205 (341.67 ns).
    const Case cases[] = {
        {.name = "auto", .forced = std::nullopt, .timescale = "1 ns", .exact = false,
         .body = "#0\n$dumpvars\n0!\n$end\n#167\n1!\n#333\n0!\n#342\n1!\n#400\n"},
        {.name = "forced 1ps", .forced = output::Timescale{-12}, .timescale = "1 ps", .exact = false,
         .body = "#0\n$dumpvars\n0!\n$end\n#166667\n1!\n#333333\n0!\n#341667\n1!\n#400000\n"},
        // 100 ns units: 333 and 342 ns both round to 3 and share a stamp.
        {.name = "forced 100ns", .forced = output::Timescale{-7}, .timescale = "100 ns", .exact = false,
         .body = "#0\n$dumpvars\n0!\n$end\n#2\n1!\n#3\n0!\n1!\n#4\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch.path + "/r.vcd";
        output::VcdOptions opt;
        // With nullopt the writer chooses. The edges at 100, 200 and 205 have a common divisor of
        // 5 ticks, which no decimal unit divides, so it falls back to 1 ns.
        opt.timescale = c.forced;
        output::VcdWriter vcd(path, {{"PA2"}}, opt);
        vcd.change(0, 100, true);
        vcd.change(0, 200, false);
        vcd.change(0, 205, true);
        // 240 ticks are exactly 400 ns, giving the final stamps #400, #400000 and #4.
        vcd.finish(240);
        const std::string text = read_text(path);
        EXPECT_EQ(vcd.timescale().text(), c.timescale);
        // Even 1 ps is not exact: 100 ticks are 166,666.67 ps, and the third remains in any
        // decimal unit.
        EXPECT_EQ(vcd.exact(), c.exact);
        EXPECT_NE(text.find(fmt::format("$timescale {} $end", c.timescale)), std::string::npos);
        // The comment at the top of the dump must agree with exact(), since a reader of the file
        // sees only that text.
        EXPECT_NE(text.find(c.exact ? "every edge exact" : "rounded to the nearest"), std::string::npos);
        // Both changes that round to 300 ns are kept, in their order, under the single stamp #3,
        // so the short pulse is not lost from the file.
        EXPECT_EQ(text.substr(text.find("$enddefinitions $end\n") + 21), c.body);
    }
}

// vcd.exact is a claim about every edge in the file: one edge off the unit
// makes it false, wherever it is; what is not an edge (the window's start,
// changes before it) does not count.
TEST(VcdWriter, ExactOnlyWhenEveryEdgeInTheFileIs) {
    const ScratchDir scratch("exact");
    struct Case {
        const char* name;
        std::vector<Ticks> edges;  // PA2 toggles at each
        std::optional<output::Timescale> forced;
        Ticks from;
        bool exact;
    };
    // 10 ns is 6 ticks, so only edges at multiples of 6 are exact: 150 and 156 are, while 151, 153
    // and 157 are not.
    const output::Timescale ns10{-8};
    const Case cases[] = {
        {.name = "every edge on 10 ns", .edges = {150, 156}, .forced = ns10, .from = 0, .exact = true},  // 250, 260 ns
        {.name = "the first of two off it", .edges = {153, 156}, .forced = ns10, .from = 0, .exact = false},  // 255 ns
        // the last edge at 261.67 ns
        {.name = "the last of three off it", .edges = {150, 156, 157}, .forced = ns10, .from = 0, .exact = false},
        {.name = "auto: 5 ns steps are exact in 1 ns", .edges = {150, 153, 156}, .forced = std::nullopt, .from = 0,
         .exact = true},
        {.name = "auto: one edge off every unit", .edges = {150, 151}, .forced = std::nullopt, .from = 0,
         .exact = false},
        // the window from 166.67 ns, which is not an edge
        {.name = "a window starting off the unit", .edges = {150, 156}, .forced = ns10, .from = 100, .exact = true},
        {.name = "a change before the window is no edge", .edges = {101, 150, 156}, .forced = ns10, .from = 120,
         .exact = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        output::VcdOptions opt;
        opt.timescale = c.forced;
        // Only the start is moved; the end keeps its default.
        opt.window.from = c.from;
        output::VcdWriter vcd(scratch.path + "/e.vcd", {{"PA2"}}, opt);
        bool level = false;
        // The level flips before each call. The writer drops repeated levels, so this makes every
        // listed time a real change.
        for (Ticks t : c.edges) vcd.change(0, t, level = !level);
        vcd.finish(300);
        EXPECT_EQ(vcd.exact(), c.exact);
        // The same claim is looked up in the file's header text, so the method and the file cannot
        // disagree.
        EXPECT_NE(read_text(scratch.path + "/e.vcd").find(c.exact ? "every edge exact" : "rounded to the nearest"),
                  std::string::npos);
    }
}

TEST(VcdWriter, BusValueOncePerStampAfterItsMembers) {
    const ScratchDir scratch("bus");
    output::VcdOptions opt;
    // Members are listed from the highest bit down, so D1 is the left digit of D[1:0].
    opt.buses = {{"D[1:0]", {"D1", "D0"}}, {"E[1:0]", {"D1", "X"}}};  // X is not dumped: no E
    // X exists as a signal but is not selected. That drops the whole bus E and is not an error.
    opt.pins = {"D0", "D1"};
    // D1 starts high and D0 low, which gives the initial bus value b10.
    output::VcdWriter vcd(scratch.path + "/b.vcd", {{"D0"}, {"D1", true}, {"X"}}, opt);
    vcd.change(0, 12, true);  // D = 11
    vcd.change(1, 12, false); // D = 01, same stamp
    vcd.change(1, 24, true);  // D = 11
    vcd.finish(36);
    const std::string text = read_text(scratch.path + "/b.vcd");
    // The bus takes the next code after the two single signals, and its width is its number of
    // members.
    EXPECT_NE(text.find("$var wire 2 # D[1:0] $end\n"), std::string::npos);
    EXPECT_EQ(text.find("E[1:0]"), std::string::npos);
    // Edges 12 ticks apart are 20 ns apart, so the unit is 10 ns and the stamps go up in twos. At
    // #2 both members change, and only the settled value b01 is written; the passing b11 does not
    // appear.
    EXPECT_EQ(text.substr(text.find("$enddefinitions $end\n") + 21),
              "#0\n$dumpvars\n0!\n1\"\nb10 #\n$end\n#2\n1!\n0\"\nb01 #\n#4\n1\"\nb11 #\n#6\n");
    output::VcdOptions bad;
    bad.buses = {{"D[1:0]", {"D1", "D9"}}};
    // D9 is not a signal at all, so the constructor throws, unlike the unselected X above.
    EXPECT_THROW(output::VcdWriter(scratch.path + "/c.vcd", {{"D0"}, {"D1"}}, bad), output::Error);
}

TEST(VcdWriter, ErrorsAndUnfinishedDumps) {
    const ScratchDir scratch("errors");
    const std::string& dir = scratch.path;
    {
        output::VcdWriter vcd(dir + "/gone.vcd", {{"PB2"}});
        vcd.change(0, 10, true);
        // Time must not run backwards. Going from 10 to 9 is a mistake of the caller, so it raises
        // logic_error and not the output::Error used for bad names and paths.
        EXPECT_THROW(vcd.change(0, 9, false), std::logic_error);
    }  // never finished
    EXPECT_TRUE(fs::is_empty(dir)) << "an unfinished dump leaves no file";
    output::VcdOptions opt;
    opt.pins = {"PB9"};
    try {
        output::VcdWriter vcd(dir + "/x.vcd", {{"PB2"}, {"PB3"}}, opt);
        FAIL();
    } catch (const output::Error& e) {
        // The message lists the signals that do exist, so a user can correct the pin list from it.
        EXPECT_STREQ(e.what(), (dir + "/x.vcd: no signal PB9 to dump (known: PB2 PB3)").c_str());
    }
    // Fields in a VCD $var line are separated by spaces, so a name containing one could not be
    // read back.
    EXPECT_THROW(output::VcdWriter(dir + "/x.vcd", {{"PB 2"}}), output::Error);
    // Two signals of one name could not be told apart when pins are selected or looked up by name.
    EXPECT_THROW(output::VcdWriter(dir + "/x.vcd", {{"PB2"}, {"PB2"}}), output::Error);
    EXPECT_THROW(output::VcdWriter(dir + "/no/such/dir.vcd", {{"PB2"}}), output::Error);
    // A constructor that throws must leave no temporary file either.
    EXPECT_TRUE(fs::is_empty(dir));
}

// ---- read back by sigrok -----------------------------------------------------

// An I2C master at 100 kHz (one SCL period = 6000 ticks) on PB2 (SCL) and
// PB3 (SDA), and the board's camera clock on PB0 that the dump leaves out.
class I2cWave {
public:
    static constexpr Ticks kPeriod = 6000;
    // index() gives an optional that is dereferenced here unchecked, so the writer's signal list
    // must contain PB0, PB2 and PB3. PB0 may still be left out of the selected pins.
    explicit I2cWave(output::VcdWriter& v) : v_(v), scl_(*v.index("PB2")), sda_(*v.index("PB3")), clk_(*v.index("PB0")) {}

    // Sends one transfer. It expects both lines high on entry and leaves them high, so calls can
    // follow one another. acks needs an entry for each byte, because it is indexed without a
    // check. The first byte is the 7-bit address shifted left by one, with the read/write bit
    // lowest.
    void transfer(const std::vector<std::uint8_t>& bytes, const std::vector<bool>& acks) {
        at(kPeriod, sda_, false);  // START: SDA falls while SCL is high
        // SCL goes low before the first bit, because bit() changes SDA at once and a change while
        // SCL is high would read as START or STOP.
        at(kPeriod / 4, scl_, false);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // I2C sends the highest bit first.
            for (int b = 7; b >= 0; --b) bit((bytes[i] >> b) & 1);
            bit(!acks[i]);  // the slave pulls SDA low to acknowledge
        }
        // The last bit left SCL low, so SDA can be brought low here without meaning anything; only
        // then can it rise during the high phase.
        at(kPeriod / 4, sda_, false);  // STOP: SDA rises while SCL is high
        at(kPeriod / 4, scl_, true);
        at(kPeriod / 4, sda_, true);
    }
    Ticks now() const { return t_; }

private:
    // One bit in one period: SDA settles while SCL is low, SCL rises a quarter period later, stays
    // high for half a period and ends low. SDA therefore never moves while SCL is high.
    void bit(bool level) {
        at(kPeriod / 4, sda_, level);
        at(kPeriod / 4, scl_, true);
        at(kPeriod / 2, scl_, false);
    }
    // Advances the time and sets one line. The clock on PB0 toggles at each step, so a dump that
    // failed to leave it out would contain many extra edges. Time only grows, as change()
    // requires.
    void at(Ticks dt, std::size_t pin, bool level) {
        t_ += dt;
        clock_ = !clock_;
        v_.change(clk_, t_, clock_);
        v_.change(pin, t_, level);
    }
    // Held by reference, so the writer must outlive the wave.
    output::VcdWriter& v_;
    std::size_t scl_, sda_, clk_;
    Ticks t_ = 0;
    bool clock_ = false;
};

// Runs the I2C decoder of sigrok-cli over a dump and returns its annotations in order, without the
// prefix and the single data bits. The path of the program comes from the SIGROK_CLI macro; if it
// is empty, the test fails with a hint and no command is run.
std::vector<std::string> sigrok_i2c(const std::string& vcd) {
    const std::string cli = SIGROK_CLI;
    EXPECT_FALSE(cli.empty()) << "sigrok-cli is not installed (tools/setup.sh installs it)";
    if (cli.empty()) return {};
    // No input options: the dump's own unit is the sample period.
    const std::string cmd = cli + " -i '" + vcd + "' -P i2c:scl=PB2:sda=PB3 -A i2c 2>&1";
    // pclose runs on every way out; unique_ptr does not call it for a null pointer, so a failed
    // popen is covered too.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    EXPECT_TRUE(p);
    std::vector<std::string> out;
    char line[512];
    while (p && std::fgets(line, sizeof line, p.get())) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        const std::string tag = "i2c-1: ";
        if (s.rfind(tag, 0) != 0) {
            // A line without the decoder's prefix is kept with a mark and not skipped, so it
            // breaks the comparison and shows in the failure text.
            out.push_back("unexpected: " + s);
            continue;
        }
        s = s.substr(tag.size());
        if (s != "0" && s != "1") out.push_back(s);  // drop the single bits
    }
    return out;
}

TEST(VcdSigrok, DecodesAHandMadeI2cWrite) {
    const ScratchDir scratch("sigrok");
    const std::string& dir = scratch.path;
    output::VcdOptions opt;
    opt.pins = {"PB2", "PB3"};
    // PB2 and PB3 start high, the idle state of an I2C bus, without which the first START would
    // not be seen.
    output::VcdWriter vcd(dir + "/i2c.vcd", {{"PB0"}, {"PB2", true}, {"PB3", true}}, opt);
    I2cWave wave(vcd);
    // 0x78 is 0x3C shifted left by one with a 0 in the lowest bit, meaning write.
    wave.transfer({0x78, 0x02, 0xC0}, {true, true, true});  // camera 0x3C, register 0x02 = 0xC0
    // The false entries leave SDA high in the ninth bit, which the decoder reports as NACK.
    wave.transfer({0x7A, 0x1E}, {false, false});              // nobody at 0x3D
    // Adds a quiet period so the dump does not end on the STOP edge itself.
    vcd.finish(wave.now() + I2cWave::kPeriod);
    EXPECT_EQ(sigrok_i2c(dir + "/i2c.vcd"),
              (std::vector<std::string>{"Start", "Write", "Address write: 3C", "ACK", "Data write: 02", "ACK",
                                        "Data write: C0", "ACK", "Stop", "Start", "Write", "Address write: 3D", "NACK",
                                        "Data write: 1E", "NACK", "Stop"}));
}

TEST(VcdSigrok, WindowKeepsOnlyTheTransfersInIt) {
    const ScratchDir scratch("sigrok-window");
    const std::string& dir = scratch.path;
    // First find where the second transfer starts, then dump only from there.
    Ticks second = 0;
    {
        // Used only to learn the timing. It is never finished, so it leaves no file behind.
        output::VcdWriter probe(dir + "/probe.vcd", {{"PB0"}, {"PB2", true}, {"PB3", true}});
        I2cWave w(probe);
        w.transfer({0x78, 0x03, 0x22}, {true, true, true});
        // The length depends only on the number of bytes: 7500 ticks up to the first bit, 27 bits
        // of 6000 and 4500 for STOP, 174,000 in all.
        second = w.now();
    }
    output::VcdOptions opt;
    // The next START falls one full period after the previous STOP. Half a period lands in the
    // gap, with both lines high, so neither transfer is cut.
    opt.window = {second + I2cWave::kPeriod / 2, sim::kNever};
    opt.pins = {"PB2", "PB3"};
    output::VcdWriter vcd(dir + "/i2c.vcd", {{"PB0"}, {"PB2", true}, {"PB3", true}}, opt);
    I2cWave wave(vcd);
    // Must have as many bytes as the probe's transfer, or the window would start at the wrong
    // place.
    wave.transfer({0x78, 0x03, 0x22}, {true, true, true});
    wave.transfer({0x78, 0x1E, 0x48}, {true, true, true});
    vcd.finish(wave.now() + I2cWave::kPeriod);
    EXPECT_EQ(sigrok_i2c(dir + "/i2c.vcd"),
              (std::vector<std::string>{"Start", "Write", "Address write: 3C", "ACK", "Data write: 1E", "ACK",
                                        "Data write: 48", "ACK", "Stop"}));
}

}  // namespace

namespace {

TEST(GtkwSaveFile, GroupsSignalsAndBusesBesideTheDump) {
    for (const auto& [vcd, gtkw] : std::vector<std::pair<std::string, std::string>>{
             {"out/run.vcd", "out/run.gtkw"}, {"run", "run.gtkw"}, {"a.vcd.x", "a.vcd.x.gtkw"}, {".vcd", ".vcd.gtkw"}}) {
        SCOPED_TRACE(vcd);
        // A .vcd ending is replaced and any other name has .gtkw added. A file called just ".vcd"
        // has nothing before the ending, so it is kept whole.
        EXPECT_EQ(output::gtkw_path_for(vcd), gtkw);
    }
    // The group named Empty has no signals and must leave no trace in the text. Names are given
    // without the module, which the output puts before each one.
    const std::string text = output::gtkw_text(
        "run.vcd", "board", {{"I2C", {{"PB2", {}}, {"PB3", {}}}}, {"Empty", {}}, {"Data", {{"D[1:0]", {"D1", "D0"}}}}});
    // Compares from [dumpfile] on and leaves out whatever precedes it. A bus is written on one
    // line with its members in the given order, highest bit first.
    EXPECT_EQ(text.substr(text.find("[dumpfile]")),
              "[dumpfile] \"run.vcd\"\n[timestart] 0\n[size] 1400 700\n[signals_width] 200\n"
              "@800200\n-I2C\n@28\nboard.PB2\n@28\nboard.PB3\n@1000200\n-I2C\n"
              "@800200\n-Data\n@22\n#{board.D[1:0]} board.D1 board.D0\n@1000200\n-Data\n");
}

TEST(GtkwSaveFile, AWindowedDumpOpensAtItsWindowInGtkWavesUnit) {
    struct Case {
        const char* timescale;
        sim::Ticks from;
        std::uint64_t timestart;  // in the timescale's SI prefix
    } cases[] = {
        {"1ns", 600'000, 1'000'000},   // 1 ms
        {"10ns", 600'000, 1'000'000},  // counted in ns, in steps of 10
        {"100ns", 601, 1'000},         // 1.0017 us: 10 units of 100 ns
        {"1us", 1'350'000, 2'250},     // 2.25 ms
        {"10ps", 7, 11'670},           // 11.667 ns: 1167 units of 10 ps
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timescale);
        // The time is rounded to a whole number of dump units and then expressed in the plain SI
        // unit. 601 ticks are 1001.67 ns, or 10 units of 100 ns, and so 1000. 7 ticks are 11.667
        // ns, or 1167 units of 10 ps, and so 11670.
        EXPECT_EQ(output::gtkw_time(c.from, output::parse_timescale(c.timescale)), c.timestart);
    }
    // The last argument goes into [timestart] as given, so the caller converts it first. Left out,
    // as in the test above, it is 0.
    const std::string text = output::gtkw_text("run.vcd", "board", {}, 1'000'000);
    EXPECT_NE(text.find("\n[timestart] 1000000\n"), std::string::npos) << text;
}

}  // namespace
