// Scenario files into RunOptions: every key lands in the field of the
// command-line option of its name, paths of inputs are taken from the
// scenario's folder, keys the command line gave are left alone, and bad
// input names the file, the line and the problem and changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "sim/scenario/scenario.h"
#include "sim/scene/scene.h"

namespace {

namespace fs = std::filesystem;
using sim::RunOptions;

// The folder is made on the first call and shared by all tests of the process. The destructor of
// the function's static object removes it when the program ends, so no test has to clean up after
// itself.
const fs::path& folder() {
    static const struct Dir {
        fs::path path = fs::path(::testing::TempDir()) / ("scenario-test-" + std::to_string(::getpid()));
        Dir() { fs::create_directories(path / "sub"); }
        ~Dir() { fs::remove_all(path); }
    } dir;
    return dir.path;
}

// The stream is a temporary that closes at the end of its statement, so the text is on disk before
// the path is returned. Binary mode keeps picture bytes as they are. A name used twice overwrites
// the earlier file.
std::string write(const std::string& name, const std::string& text) {
    const fs::path p = folder() / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
}

TEST(Scenario, EachKeyFillsTheOptionOfItsName) {
    const std::string path = write("all.toml", R"(
scene = "pattern:bars"
mode = "lockstep"
timing = "worst"
frames = 7
max-time = "250ms"
no-camera = true
no-skip = true
no-memory-watch = true
camera-timing = { clocks_per_byte = 20, line_blank_clocks = 600 }
fault = ["pll-never-locks", { fault = "line-ready=low@1:10", until = "40ms" }]
out-png = "out/f-%03d.png"
out-pgm = "out/f.pgm"
out-raw = "out/f.raw"
json = "out/s.json"
vcd = "out/w.vcd"
vcd-pins = "PB2,PB3"
vcd-window = "1ms:2ms"
i2c-log = true
preview = true
quiet = true
)");
    RunOptions o;
    sim::scenario::apply(path, o);
    // A scene ends up in two fields: board.scene holds the picture's bytes, ready to be shown, and
    // scene holds the text that describes it.
    EXPECT_EQ(o.board.scene, sim::scene::pattern("bars"));
    EXPECT_EQ(o.scene, "pattern:bars");
    EXPECT_EQ(o.mode, sim::camera::Mode::Lockstep);
    EXPECT_EQ(o.timing, sim::core::Bound::Worst);
    EXPECT_EQ(o.frames, 7u);
    ASSERT_TRUE(o.max_time);
    EXPECT_DOUBLE_EQ(*o.max_time, 0.25);
    // The three "no-" keys are stored the other way round: true in the file clears the field.
    EXPECT_FALSE(o.board.camera_present);
    EXPECT_FALSE(o.skip);
    EXPECT_FALSE(o.watch_memory);
    // Faults and camera timing as the command line gives them: descriptions.
    EXPECT_EQ(o.camera_timing, "clocks_per_byte=20,line_blank_clocks=600");
    // A fault written as a table is flattened into the one-line form: its fault text first, then a
    // comma and until=40ms. A plain string passes through unchanged, and the order of the list is
    // kept.
    EXPECT_EQ(o.fault, (std::vector<std::string>{"pll-never-locks", "line-ready=low@1:10,until=40ms"}));
    EXPECT_EQ(o.scenario, path);
    EXPECT_EQ(o.out_png, "out/f-%03d.png");
    EXPECT_EQ(o.out_pgm, "out/f.pgm");
    EXPECT_EQ(o.out_raw, "out/f.raw");
    EXPECT_EQ(o.json, "out/s.json");
    EXPECT_EQ(o.vcd, "out/w.vcd");
    EXPECT_EQ(o.vcd_pins, "PB2,PB3");
    EXPECT_EQ(o.vcd_window, "1ms:2ms");
    EXPECT_TRUE(o.i2c_log && o.preview && o.quiet);
}

TEST(Scenario, AListOfScenesIsShownInTurnEachForItsFrames) {
    const std::string path = write("list.toml", R"(scene = ["pattern:bars", { scene = "pattern:checker", frames = 2 }])");
    RunOptions o;
    sim::scenario::apply(path, o);
    // The scenes are joined end to end in list order, and a repeat count is spelled out as copies:
    // bars once and checker twice make three pictures in one buffer.
    std::vector<std::uint8_t> expected = sim::scene::pattern("bars");
    for (int i = 0; i < 2; ++i) {
        const auto c = sim::scene::pattern("checker");
        expected.insert(expected.end(), c.begin(), c.end());
    }
    EXPECT_EQ(o.board.scene, expected);
    EXPECT_EQ(o.scene, "pattern:bars, pattern:checker x 2");
}

TEST(Scenario, InputsAreFoundBesideTheScenarioWhateverTheWorkingFolder) {
    const std::string picture = write("sub/gray.pgm", "P5 2 2 255\n\x10\x20\x30\x40");
    // Two whole frames of data, so the file's length is a multiple of the stream size. The values
    // wrap at 256: index 86 gives 258, stored as 2.
    std::vector<std::uint8_t> raw(2 * sim::scene::kStreamBytes);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = std::uint8_t(i * 3);
    write("sub/two.raw", std::string(raw.begin(), raw.end()));
    const std::string a = write("sub/a.toml", "scene = \"gray.pgm\"\nout-png = \"here.png\"\n");
    const std::string b = write("sub/b.toml", "scene-raw = \"two.raw\"\n");

    const fs::path cwd = fs::current_path();
    // The working folder is now the parent of sub, where neither gray.pgm nor two.raw exists, so
    // the bare names resolve only through the scenario's own folder. It belongs to the whole
    // process, hence the switch back before the checks.
    fs::current_path(folder());
    RunOptions o, r;
    sim::scenario::apply(a, o);
    sim::scenario::apply(b, r);
    fs::current_path(cwd);
    EXPECT_EQ(o.board.scene, sim::scene::load(picture));
    EXPECT_EQ(o.out_png, "here.png") << "outputs stay relative to the working folder";
    ASSERT_TRUE(r.scene_raw);
    // A raw scene is kept as a path joined to the scenario's folder, whereas a picture is read
    // into board.scene.
    EXPECT_EQ(fs::path(*r.scene_raw), fs::path(folder() / "sub/two.raw"));
}

TEST(Scenario, KeysTheCommandLineGaveAreLeftAlone) {
    const std::string path = write("given.toml", "scene = \"pattern:bars\"\nframes = 9\nfault = \"pll-never-locks\"\njson = \"x.json\"\n");
    RunOptions o;
    o.frames = 2;
    o.scene_raw = "mine.raw";
    const std::set<std::string> given = {"frames", "scene-raw", "fault"};
    // The third argument is asked about keys by name and answers true for those to skip. The set
    // holds std::string and has no lookup by string_view, so the key is converted first.
    sim::scenario::apply(path, o, [&](std::string_view k) { return given.count(std::string(k)) > 0; });
    EXPECT_EQ(o.frames, 2u);
    EXPECT_EQ(o.scene_raw, "mine.raw");
    EXPECT_TRUE(o.board.scene.empty()) << "the command line's scene-raw replaces the scenario's scene";
    // The predicate lists fault although o.fault was left empty, so an empty list here shows that
    // the key was skipped, not that its value was overwritten.
    EXPECT_TRUE(o.fault.empty());
    EXPECT_EQ(o.json, "x.json");
}

struct Bad {
    const char* name;
    const char* text;
    const char* where;    // "LINE:COLUMN: " after the file name
    const char* problem;  // a part of the message
};

class BadScenario : public ::testing::TestWithParam<Bad> {};

// Nesting that once overflowed the stack: a key of 40,000 dotted parts
// (80 KB, well under the size cap) and a table header as deep; one level
// past the bound is refused too, at the part that passes it.
std::string dotted(int parts) {
    std::string key = "x";
    for (int i = 1; i < parts; ++i) key += ".x";
    return key;
}
const std::string kDeepKey = "frames = 1\nscene." + dotted(40'000) + " = 1\n";
const std::string kDeepHeader = "frames = 1\n[" + dotted(40'000) + "]\n";
const std::string kJustPast = "out-png = \"a.png\"\nfault = [{ a." + dotted(30) + " = 1 }]\n";
const std::string kAtTheBound = "out-png = \"a.png\"\nfault = [{ a." + dotted(29) + " = 1 }]\n";

TEST_P(BadScenario, NamesTheFileTheLineAndTheProblemAndChangesNothing) {
    const Bad& c = GetParam();
    const std::string path = write(std::string(c.name) + ".toml", c.text);
    RunOptions o;
    o.frames = 4;
    o.out_png = "keep.png";
    try {
        sim::scenario::apply(path, o);
        FAIL() << "accepted";
    } catch (const sim::InputError& e) {
        const std::string m = e.what();
        // rfind with position 0 matches only at the start, so the message must open with path,
        // line and column. Both count from 1: in frames = "three" the value starts at column 10.
        // An unknown key is reported at the key itself, a bad value at the value.
        EXPECT_EQ(m.rfind(path + ":" + c.where, 0), 0u) << m;
        EXPECT_NE(m.find(c.problem), std::string::npos) << m;
    }
    EXPECT_EQ(o.frames, 4u);
    EXPECT_EQ(o.out_png, "keep.png");
    EXPECT_TRUE(o.board.scene.empty());
    EXPECT_TRUE(o.fault.empty());
    EXPECT_FALSE(o.scenario);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadScenario,
    ::testing::Values(
        Bad{"syntax", "frames = 3\nscene = [\"a\"\n", "2:14: ", "end-of-file"},
        Bad{"unknown", "frames = 3\nframe-count = 2\n", "2:1: ", "unknown key 'frame-count'"},
        Bad{"type", "out-png = \"a.png\"\nframes = \"three\"\n", "2:10: ", "frames: must be a whole number (it is text)"},
        Bad{"zero", "out-png = \"a.png\"\nframes = 0\n", "2:10: ", "frames: 0 is outside 1.."},
        Bad{"flag", "out-png = \"a.png\"\nquiet = 1\n", "2:9: ", "quiet: must be true or false"},
        Bad{"mode", "out-png = \"a.png\"\nmode = \"fast\"\n", "2:8: ", "'fast' must be lockstep or timed"},
        Bad{"timing", "out-png = \"a.png\"\ntiming = \"slow\"\n", "2:10: ", "'slow' must be best, typical or worst"},
        Bad{"time", "out-png = \"a.png\"\nmax-time = \"soon\"\n", "2:12: ", "max-time"},
        Bad{"negative", "out-png = \"a.png\"\nmax-time = -1\n", "2:12: ", "must be a positive time"},
        Bad{"fault", "out-png = \"a.png\"\nfault = [\"pll-never-locks\", \"byte-ready=sideways@1:2:3\"]\n", "2:29: ",
            "sideways"},
        Bad{"faulttable", "out-png = \"a.png\"\nfault = [{ until = \"4ms\" }]\n", "2:10: ", "needs its fault"},
        Bad{"cameratiming", "out-png = \"a.png\"\ncamera-timing = { clocks_per_hour = 2 }\n", "2:17: ", "clocks_per_hour"},
        Bad{"missing", "out-png = \"a.png\"\nscene = [\"pattern:bars\", \"nowhere.png\"]\n", "2:26: ", "nowhere.png: not found"},
        Bad{"empty", "out-png = \"a.png\"\nscene = []\n", "2:9: ", "the list of scenes is empty"},
        Bad{"repeat", "out-png = \"a.png\"\nscene = [{ scene = \"pattern:bars\", frames = 0 }]\n", "2:45: ", "frames: 0 is outside 1..10000"},
        Bad{"both", "scene = \"pattern:bars\"\nscene-raw = \"x.raw\"\n", "2:13: ", "exclude each other"},
        Bad{"deepkey", kDeepKey.c_str(), "2:69: ", "nested more than 32 deep"},
        Bad{"deepheader", kDeepHeader.c_str(), "2:64: ", "nested more than 32 deep"},
        Bad{"justpast", kJustPast.c_str(), "2:72: ", "nested more than 32 deep"},
        Bad{"atthebound", kAtTheBound.c_str(), "2:", "option 'a' must be text or a whole number (it is a table)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Scenario, DotsInStringsCommentsAndNumbersAreNoNesting) {
    const std::string many = dotted(200);
    const std::string path = write("dots.toml", "# " + many + "\njson = \"" + many + ".json\"\nout-png = '" + many +
                                                    ".png'\nvcd = \"\"\"\n" + many + ".vcd\"\"\"\nmax-time = 0.5\n"
                                                    "camera-timing = { clocks_per_byte = 2 }\n");
    RunOptions o;
    sim::scenario::apply(path, o);
    EXPECT_EQ(o.json, many + ".json");
    EXPECT_EQ(o.out_png, many + ".png");
    EXPECT_EQ(o.vcd, many + ".vcd");
    EXPECT_EQ(o.max_time, 0.5);
}

TEST(Scenario, AMissingFileIsNamed) {
    RunOptions o;
    const std::string path = (folder() / "absent.toml").string();
    try {
        sim::scenario::apply(path, o);
        FAIL() << "accepted";
    } catch (const sim::InputError& e) {
        // A file that could not be opened has no position to report, so the whole message is
        // compared and no line or column may appear in it.
        EXPECT_EQ(std::string(e.what()), path + ": not found");
    }
}

}  // namespace
