// Camera_Capture on the real image: the order of its reads and polls, what
// it writes, and where it waits.
#include "fixture.h"

#include <algorithm>

#include "sim/scene/expected_frame.h"

namespace fwtest {
namespace {

using sim::Access;

// The pins set up as Camera_Init leaves them, without the camera's I2C.
void capture_pins(Board& b) {
    // The clock comes before Camera_Init, the same order as in main.
    b.clock_50mhz();
    auto r = b.call("Camera_Init");
    ASSERT_TRUE(r.returned()) << sim::to_string(r.reason);
}

enum class Kind { FrameStart, Data, ByteReady, LineReady, Other };
Kind kind(const Access& a) {
    // Any write counts as Other, so a capture that writes to a peripheral register breaks the
    // grammar below.
    if (a.write) return Kind::Other;
    // The pin mask is part of the address, so each masked read can be told apart: PA2 is at offset
    // 0x10 of port A, PA3 at 0x20 and PA4 at 0x40. A read of port A with another mask falls to
    // Other.
    switch (a.addr) {
        case addr::PA4: return Kind::FrameStart;
        case addr::PD: return Kind::Data;
        case addr::PA2: return Kind::ByteReady;
        case addr::PA3: return Kind::LineReady;
        default: return Kind::Other;
    }
}

// Checks that the reads of one capture follow
//   FS(high)* FS(low)+ FS(high)
//   94 x [ 256 x ( D BR(low)* BR(high) ) LR(low)* LR(high) ]
// and nothing else (no other peripheral access at all); returns a message
// for the first deviation, or "".
std::string check_capture_grammar(const std::vector<Access>& all, unsigned* samples = nullptr) {
    // Tests that watch memory also record SRAM accesses from 0x20000000 up; they are dropped here
    // so that the same grammar fits both kinds of recording.
    std::vector<Access> acc;  // the peripheral accesses only
    for (const auto& a : all)
        if (a.addr >= 0x40000000) acc.push_back(a);
    std::size_t i = 0;
    // The bounds check makes a recording that ends too early fail as a missing access instead of
    // reading past the end.
    auto at = [&](Kind k) { return i < acc.size() && kind(acc[i]) == k; };
    auto where = [&](const std::string& what) { return what + " at access " + std::to_string(i); };
    while (at(Kind::FrameStart) && acc[i].value == 0x10) ++i;
    // The high reads before this are optional, but one low read is required: without it no rise
    // could have been seen.
    if (!at(Kind::FrameStart)) return where("no frame-start poll reading low");
    while (at(Kind::FrameStart) && acc[i].value == 0) ++i;
    if (!at(Kind::FrameStart) || acc[i].value != 0x10) return where("frame-start wait does not end on a high read");
    ++i;
    unsigned n = 0;
    for (int line = 0; line < 94; ++line) {
        for (int k = 0; k < 256; ++k) {
            // A poll before the first sample of a line would fail here, since the data read must
            // directly follow the frame-start or line-ready read that ended the wait.
            if (!at(Kind::Data)) return where("line " + std::to_string(line) + " sample " + std::to_string(k) + " is not a data read");
            ++i, ++n;
            while (at(Kind::ByteReady) && acc[i].value == 0) ++i;
            if (!at(Kind::ByteReady) || acc[i].value != 0x04) return where("sample not followed by a byte-ready wait ending high");
            ++i;
        }
        while (at(Kind::LineReady) && acc[i].value == 0) ++i;
        if (!at(Kind::LineReady) || acc[i].value != 0x08) return where("line not followed by a line-ready wait ending high");
        ++i;
    }
    // The count is handed out only when all 94 lines matched; after an earlier deviation the
    // caller's value is left as it was.
    if (samples) *samples = n;
    if (i != acc.size()) return where("accesses after the last line-ready read");
    return "";
}

TEST(Capture, WithReadyInputsHighTakesExactly94x256SamplesInOrder) {
    Board b;
    capture_pins(b);
    auto acc = b.accesses_during([&] { ASSERT_TRUE(b.call("Camera_Capture").returned()); });
    unsigned samples = 0;
    EXPECT_EQ(check_capture_grammar(acc, &samples), "");
    EXPECT_EQ(samples, 94u * 256u);
}

TEST(Capture, WritesEachFrameByteOnceAscendingAndNothingOutsideItsBuffers) {
    Board b;
    capture_pins(b);
    // Without this the recording would lack the SRAM writes that the test sorts below.
    b.m.bus().set_watch_memory(true);
    // The second call shows that the write position starts again at the first byte and does not
    // run on from the first frame.
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        auto acc = b.accesses_during([&] { ASSERT_TRUE(b.call("Camera_Capture").returned()); });
        std::vector<std::uint32_t> picture;
        unsigned line_writes = 0;
        for (const auto& a : acc) {
            if (!a.write || a.addr < 0x20000000 || a.addr >= 0x20002000) continue;
            // The picture fills 0x20000000 up to tempLine, 0x1780 = 6016 bytes, which is 94 lines
            // of 64 bytes.
            if (a.addr < addr::kTempLine) {
                EXPECT_EQ(a.size, 1);
                picture.push_back(a.addr);
            } else if (a.addr < 0x20001880) {
                ++line_writes;
            } else {
                EXPECT_TRUE(a.addr >= 0x20001884 && a.addr < 0x20001984) << std::hex << "write at 0x" << a.addr;
            }
        }
        // Four samples make one picture byte: 24064 / 4 = 6016.
        ASSERT_EQ(picture.size(), 6016u);
        // Comparing addresses in write order proves ascending order, no gaps and no byte written
        // twice in a single pass.
        for (std::uint32_t j = 0; j < 6016; ++j) ASSERT_EQ(picture[j], addr::kPicture + j) << "write " << j;
        EXPECT_EQ(line_writes, 94u * 256u);
    }
}

// The frame-start edge: PA4 reads high `high` times, then low `low` times,
// then high; no sample may come before that last rise.
struct EdgeCase {
    const char* name;
    unsigned high, low;
};

class FrameStartEdge : public testing::TestWithParam<EdgeCase> {};

TEST_P(FrameStartEdge, SamplingStartsAtTheFirstRiseSeenAfterTheCall) {
    const EdgeCase c = GetParam();
    Board b;
    capture_pins(b);
    ScriptedInputs pins([c](std::uint8_t mask, sim::Ticks, unsigned n) -> std::uint8_t {
        // With high = 10 and low = 10, reads 0 to 9 are high, 10 to 19 low, and read 20 is the
        // rise.
        if (mask == 0x10) return (n < c.high || n >= c.high + c.low) ? 0x10 : 0;
        return 0xFF;  // byte-ready and line-ready high
    });
    // The script is attached after Camera_Init has run, so its read counts start from 0 with the
    // capture.
    b.m.board().gpio('A').set_inputs(&pins);
    auto acc = b.accesses_during([&] { ASSERT_TRUE(b.call("Camera_Capture").returned()); });
    EXPECT_EQ(check_capture_grammar(acc), "");
    const auto first_sample = std::find_if(acc.begin(), acc.end(), [](const Access& a) { return kind(a) == Kind::Data; });
    // Counts the polls before the first sample: 21, 6 and 3 for the three cases. One more would
    // mean the rise was missed, one fewer that sampling began too soon.
    EXPECT_EQ(std::count_if(acc.begin(), first_sample, [](const Access& a) { return kind(a) == Kind::FrameStart; }),
              c.high + c.low + 1);
}

INSTANTIATE_TEST_SUITE_P(Capture, FrameStartEdge,
                         testing::Values(EdgeCase{"HighOnEntry", 10, 10}, EdgeCase{"LowOnEntry", 0, 5},
                                         EdgeCase{"OneReadEach", 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Capture, EverySampleWaitsForByteReadyAndTheFirstOfALineDoesNot) {
    Board b;
    capture_pins(b);
    // Byte-ready reads low twice before each high; the first sample of each
    // line must still come straight after the frame-start or line-ready read.
    ScriptedInputs pins([](std::uint8_t mask, sim::Ticks, unsigned n) -> std::uint8_t {
        // One low read and then high is the shortest frame start the capture accepts.
        if (mask == 0x10) return n == 0 ? 0 : 0x10;
        // Reads 0 and 1 are low and read 2 is high, then the pattern repeats, so each sample costs
        // exactly three polls.
        if (mask == 0x04) return n % 3 == 2 ? 0x04 : 0;
        return 0x08;
    });
    b.m.board().gpio('A').set_inputs(&pins);
    auto acc = b.accesses_during([&] { ASSERT_TRUE(b.call("Camera_Capture").returned()); });
    unsigned samples = 0;
    EXPECT_EQ(check_capture_grammar(acc, &samples), "");
    EXPECT_EQ(samples, 94u * 256u);
    EXPECT_EQ(std::count_if(acc.begin(), acc.end(), [](const Access& a) { return kind(a) == Kind::ByteReady; }),
              3 * 94 * 256);
}

TEST(Capture, ReturnsOnlyOnceLineReadyReadsHighAfterTheLastLine) {
    Board b;
    capture_pins(b);
    // Line-ready high after lines 1..93, then low for 500 reads after line 94.
    ScriptedInputs pins([](std::uint8_t mask, sim::Ticks, unsigned n) -> std::uint8_t {
        if (mask == 0x10) return n == 0 ? 0 : 0x10;
        if (mask == 0x08) return (n < 93 || n >= 593) ? 0x08 : 0;
        return 0x04;
    });
    b.m.board().gpio('A').set_inputs(&pins);
    // The picture writes must be in the same recording as the polls, so that their order can be
    // compared by index.
    b.m.bus().set_watch_memory(true);
    auto acc = b.accesses_during([&] { ASSERT_TRUE(b.call("Camera_Capture").returned()); });
    EXPECT_EQ(check_capture_grammar(acc), "");
    // Every frame byte was stored before the first low line-ready read of
    // the last wait.
    std::size_t last_picture_write = 0, first_low = acc.size(), line_ready_reads = 0;
    for (std::size_t i = 0; i < acc.size(); ++i) {
        if (acc[i].write && acc[i].addr >= addr::kPicture && acc[i].addr < addr::kTempLine) last_picture_write = i;
        if (kind(acc[i]) == Kind::LineReady) {
            ++line_ready_reads;
            // The size of the recording stands for "none seen yet", so only the first low read is
            // kept.
            if (acc[i].value == 0 && first_low == acc.size()) first_low = i;
        }
    }
    EXPECT_LT(last_picture_write, first_low);
    // 594 reads in all: one for each of the first 93 lines, the 500 low ones, and the high one
    // that lets the function return.
    EXPECT_EQ(line_ready_reads, 93u + 500u + 1u);
}

TEST(Capture, StaysInTheLineEndWaitWhileLineReadyIsLowWithInterruptsMasked) {
    Board b;
    capture_pins(b);
    ScriptedInputs pins([](std::uint8_t mask, sim::Ticks, unsigned n) -> std::uint8_t {
        if (mask == 0x10) return n == 0 ? 0 : 0x10;
        if (mask == 0x08) return n < 93 ? 0x08 : 0;
        return 0x04;
    });
    b.m.board().gpio('A').set_inputs(&pins);
    // Interrupts are masked by hand here, because the test calls the capture directly and not
    // through main.
    b.call("DisableInterrupts");
    auto r = b.call("Camera_Capture", {}, 20'000'000);
    EXPECT_FALSE(r.returned());
    const auto& sym = b.m.image().symbol("Camera_Capture");
    // The program counter must lie inside the function, its end address excluded, which shows
    // where the run was when it stopped.
    EXPECT_GE(b.m.cpu().pc(), sym.address());
    EXPECT_LT(b.m.cpu().pc(), sym.address() + sym.size);
    EXPECT_EQ(b.m.cpu().primask(), 1u);
}

TEST(Capture, ASecondCallStartsAgainAtTheFirstByteWithTheHighNibble) {
    sim::BoardConfig config;
    // The two frames differ, so a second capture that left old bytes in the buffer could not pass.
    config.scene = noise(2 * 24064, 7);  // two different frames
    Board b(config);
    capture_pins(b);
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        ASSERT_TRUE(b.call("Camera_Capture").returned());
        const std::span<const std::uint8_t> stream(config.scene.data() + frame * 24064, 24064);
        const auto expected = sim::scene::expected_frame(stream);
        const auto got = b.m.frame_buffer();
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
        // The line buffer is reused for each line, so after the call it holds only the final 256
        // bytes of the stream.
        EXPECT_EQ(b.m.read_memory(addr::kTempLine, 256),
                  std::vector<std::uint8_t>(stream.end() - 256, stream.end()))
            << "tempLine holds the raw samples of the last line";
    }
}

}  // namespace
}  // namespace fwtest
