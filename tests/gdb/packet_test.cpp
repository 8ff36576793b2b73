// The packet layer on its own: framing and parsing, good and bad input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/gdb/packet.h"

using namespace sim::gdb;
using K = FrameEvent::Kind;

namespace {

// Tests framing, parsing and encoding purely in memory, with no socket. Two tables feed bare
// payloads to parse_packet: good ones are compared with a complete Command, bad ones with the
// expected ParseError. The Framer tests work on wire bytes instead, with '$', '#' and checksum,
// pushed through feed_all one byte at a time; a byte that completes nothing adds no event, so the
// tests can check the exact number of events. The encoding test closes the circle by parsing what
// the encoder wrote.
std::vector<FrameEvent> feed_all(Framer& f, std::string_view bytes) {
    std::vector<FrameEvent> out;
    for (char c : bytes)
        if (auto e = f.feed(std::uint8_t(c))) out.push_back(std::move(*e));
    return out;
}

// The length comes from the list and not from a terminator, so the data may hold zero bytes and
// values above 0x7f.
std::string bytes(std::initializer_list<int> b) { return std::string(b.begin(), b.end()); }

// Fields a row leaves out of want keep Command's defaults, and the test compares them too, so a
// row also states what the parser must leave unset.
struct GoodCase {
    const char* name;
    std::string payload;
    Command want;
};

// Numbers are hex, and leading zeros do not count against the 32-bit limit. A register value comes
// in target byte order: 78563412 is 0x12345678. In X data, '}' means the next byte is XORed with
// 0x20, so 0x03 gives '#', ']' gives '}' and 0x04 gives '$'; the length counts decoded bytes.
// Signal numbers in C, S and vCont are dropped. In vCont the first action that applies to thread 1
// wins, so "s:1;c" steps while "s:2;c" continues. Requests that are not offered become Unknown,
// which is not an error.
const GoodCase kGood[] = {
    {"stop reason", "?", {.kind = Cmd::StopReason}},
    {"read registers", "g", {.kind = Cmd::ReadRegisters}},
    {"write registers", "G0100000002000000", {.kind = Cmd::WriteRegisters, .data = {1, 0, 0, 0, 2, 0, 0, 0}}},
    {"read register", "p1c", {.kind = Cmd::ReadRegister, .regno = 0x1c}},
    {"write register little-endian", "Pf=78563412", {.kind = Cmd::WriteRegister, .regno = 15, .value = 0x12345678}},
    {"read memory", "m20000000,40", {.kind = Cmd::ReadMemory, .addr = 0x20000000, .length = 0x40}},
    {"read memory, upper-case hex", "mFFFFFFFC,4", {.kind = Cmd::ReadMemory, .addr = 0xFFFFFFFC, .length = 4}},
    {"read memory, leading zeros", "m000000020000000,1", {.kind = Cmd::ReadMemory, .addr = 0x20000000, .length = 1}},
    {"write memory hex", "M20000010,2:abCD", {.kind = Cmd::WriteMemory, .addr = 0x20000010, .length = 2, .data = {0xab, 0xcd}}},
    {"write memory binary, escapes", "X100,4:a}\x03}]}\x04",
     {.kind = Cmd::WriteMemory, .addr = 0x100, .length = 4, .data = {'a', '#', '}', '$'}}},
    {"write memory binary probe", "X0,0:", {.kind = Cmd::WriteMemory}},
    {"continue", "c", {.kind = Cmd::Continue}},
    {"continue at", "c200", {.kind = Cmd::Continue, .addr = 0x200, .has_addr = true}},
    {"step", "s", {.kind = Cmd::Step}},
    {"continue with signal", "C05", {.kind = Cmd::Continue}},
    {"step with signal at", "S02;1f0", {.kind = Cmd::Step, .addr = 0x1f0, .has_addr = true}},
    {"vCont query", "vCont?", {.kind = Cmd::VContQuery}},
    {"vCont continue", "vCont;c", {.kind = Cmd::Continue}},
    {"vCont step thread 1, continue rest", "vCont;s:1;c", {.kind = Cmd::Step}},
    {"vCont action for another thread skipped", "vCont;s:2;c", {.kind = Cmd::Continue}},
    {"vCont signal continue", "vCont;C02:-1", {.kind = Cmd::Continue}},
    {"vCont stop is not offered", "vCont;t", {.kind = Cmd::Unknown}},
    {"software breakpoint", "Z0,1a2,2", {.kind = Cmd::InsertPoint, .addr = 0x1a2, .length = 2, .point = PointType::SoftwareBreak}},
    {"hardware breakpoint", "Z1,100,4", {.kind = Cmd::InsertPoint, .addr = 0x100, .length = 4, .point = PointType::HardwareBreak}},
    {"write watchpoint", "Z2,20000000,4", {.kind = Cmd::InsertPoint, .addr = 0x20000000, .length = 4, .point = PointType::WriteWatch}},
    {"read watchpoint off", "z3,20000000,1", {.kind = Cmd::RemovePoint, .addr = 0x20000000, .length = 1, .point = PointType::ReadWatch}},
    {"access watchpoint", "Z4,20001780,100", {.kind = Cmd::InsertPoint, .addr = 0x20001780, .length = 0x100, .point = PointType::AccessWatch}},
    {"unknown point type", "Z5,0,0", {.kind = Cmd::Unknown}},
    {"kill", "k", {.kind = Cmd::Kill}},
    {"vKill", "vKill;1", {.kind = Cmd::Kill}},
    {"detach", "D", {.kind = Cmd::Detach}},
    {"detach pid", "D;1", {.kind = Cmd::Detach}},
    {"set thread any", "Hg0", {.kind = Cmd::SetThread, .thread = 0}},
    {"set thread all", "Hc-1", {.kind = Cmd::SetThread, .thread = -1}},
    {"thread alive", "T1", {.kind = Cmd::ThreadAlive, .thread = 1}},
    {"supported", "qSupported:multiprocess+;swbreak+;hwbreak+",
     {.kind = Cmd::QuerySupported, .text = "multiprocess+;swbreak+;hwbreak+"}},
    {"supported bare", "qSupported", {.kind = Cmd::QuerySupported}},
    {"features", "qXfer:features:read:target.xml:0,ffb",
     {.kind = Cmd::ReadFeatures, .addr = 0, .length = 0xffb, .text = "target.xml"}},
    {"no-ack", "QStartNoAckMode", {.kind = Cmd::StartNoAck}},
    {"attached", "qAttached:1", {.kind = Cmd::QueryAttached}},
    {"current thread", "qC", {.kind = Cmd::QueryThread}},
    {"thread list", "qfThreadInfo", {.kind = Cmd::ThreadInfoFirst}},
    {"thread list more", "qsThreadInfo", {.kind = Cmd::ThreadInfoNext}},
    {"offsets", "qOffsets", {.kind = Cmd::QueryOffsets}},
    {"monitor", "qRcmd,7265736574", {.kind = Cmd::Monitor, .text = "reset"}},
    {"unknown query", "qTStatus", {.kind = Cmd::Unknown}},
    {"unknown v packet", "vMustReplyEmpty", {.kind = Cmd::Unknown}},
    {"extended mode not offered", "!", {.kind = Cmd::Unknown}},
    {"empty", "", {.kind = Cmd::Unknown}},
};

class GoodPacket : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodPacket, ParsesToItsCommand) {
    const GoodCase& c = GetParam();
    Parsed p = parse_packet(c.payload);
    // Checked before std::get, which throws on the wrong alternative. The message is evaluated
    // just on failure, when the variant does hold a ParseError.
    ASSERT_TRUE(std::holds_alternative<Command>(p)) << "error " << to_string(std::get<ParseError>(p));
    const Command& got = std::get<Command>(p);
    // The enums are compared as int so that a failure prints a readable number.
    EXPECT_EQ(int(got.kind), int(c.want.kind));
    EXPECT_EQ(got.addr, c.want.addr);
    EXPECT_EQ(got.length, c.want.length);
    EXPECT_EQ(got.has_addr, c.want.has_addr);
    EXPECT_EQ(got.regno, c.want.regno);
    EXPECT_EQ(got.value, c.want.value);
    EXPECT_EQ(int(got.point), int(c.want.point));
    EXPECT_EQ(got.thread, c.want.thread);
    EXPECT_EQ(got.data, c.want.data);
    EXPECT_EQ(got.text, c.want.text);
}

// googletest accepts letters, digits and underscores in a parameter name, so "continue at" becomes
// continue_at. Names must stay unique after this: two rows that differ just in punctuation would
// clash.
std::string name_of(const testing::TestParamInfo<GoodCase>& i) {
    std::string n;
    for (const char* p = i.param.name; *p; ++p) n += std::isalnum(std::uint8_t(*p)) ? *p : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Table, GoodPacket, testing::ValuesIn(kGood), name_of);

struct BadCase {
    const char* name;
    std::string payload;
    ParseError want;
};

// Syntax means a part is missing or something extra follows; Hex means a bad digit or a number
// above 32 bits, such as the nine digits of 100000000; Length means the digits are fine but their
// count is wrong. "G0102" holds two bytes, which is no whole register, and 24 * 8 digits is one
// register more than the 23 there are. An empty number is Hex before a comma ("m,4") but Syntax
// when nothing follows the letter ("p"). "vCont;c:2" is Syntax because no action is left for
// thread 1.
const BadCase kBad[] = {
    {"stop reason with tail", "?x", ParseError::Syntax},
    {"g with tail", "g0", ParseError::Syntax},
    {"G odd hex", "G012", ParseError::Length},
    {"G not whole registers", "G0102", ParseError::Length},
    {"G more than all registers", "G" + std::string(24 * 8, '0'), ParseError::Length},
    {"G bad digit", "G0000000g", ParseError::Hex},
    {"p no number", "p", ParseError::Syntax},
    {"p bad digit", "pz", ParseError::Hex},
    {"P no value", "Pf", ParseError::Syntax},
    {"P short value", "Pf=1234", ParseError::Length},
    {"m no length", "m20000000", ParseError::Syntax},
    {"m no comma", "m20000000:4", ParseError::Syntax},
    {"m address over 32 bits", "m100000000,4", ParseError::Hex},
    {"m length over 32 bits", "m0,ffffffff0", ParseError::Hex},
    {"m trailing", "m0,4x", ParseError::Syntax},
    {"m empty address", "m,4", ParseError::Hex},
    {"M data shorter than length", "M0,4:0011", ParseError::Length},
    {"M data longer than length", "M0,1:0011", ParseError::Length},
    {"M no colon", "M0,1", ParseError::Syntax},
    {"M bad hex", "M0,1:zz", ParseError::Hex},
    {"X data shorter than length", "X0,8:abc", ParseError::Length},
    {"X escape at end", "X0,1:}", ParseError::Syntax},
    {"c bad address", "cxyz", ParseError::Hex},
    {"C no signal", "C", ParseError::Syntax},
    {"S bad tail", "S05:100", ParseError::Syntax},
    {"vCont no action", "vCont;", ParseError::Syntax},
    {"vCont unknown action", "vCont;q", ParseError::Syntax},
    {"vCont bad thread", "vCont;c:zz", ParseError::Hex},
    {"vCont only other threads", "vCont;c:2", ParseError::Syntax},
    {"Z missing kind", "Z0,100", ParseError::Syntax},
    {"Z with conditions", "Z0,100,2;X1,0", ParseError::Syntax},
    {"z bad address", "z0,q,2", ParseError::Hex},
    {"D junk", "Dx", ParseError::Syntax},
    {"H unknown op", "Hx0", ParseError::Syntax},
    {"H no thread", "Hg", ParseError::Syntax},
    {"T bad thread", "Tq", ParseError::Hex},
    {"qXfer no offset", "qXfer:features:read:target.xml:", ParseError::Syntax},
    {"qXfer no annex", "qXfer:features:read::0,10", ParseError::Syntax},
    {"qRcmd odd hex", "qRcmd,726", ParseError::Length},
    {"qRcmd bad hex", "qRcmd,zz", ParseError::Hex},
};

class BadPacket : public testing::TestWithParam<BadCase> {};

TEST_P(BadPacket, IsRejectedWithItsReason) {
    Parsed p = parse_packet(GetParam().payload);
    // The mirror image of the good test: if this fails the variant holds a Command, so reading its
    // kind for the message is valid.
    ASSERT_TRUE(std::holds_alternative<ParseError>(p)) << "parsed as command " << int(std::get<Command>(p).kind);
    // Comparing the texts makes a failure print the two reasons rather than enum values.
    EXPECT_STREQ(to_string(std::get<ParseError>(p)), to_string(GetParam().want));
}

// Same mapping as name_of; googletest passes the parameter info with the suite's own case type, so
// each table needs its own function.
std::string bad_name(const testing::TestParamInfo<BadCase>& i) {
    std::string n;
    for (const char* p = i.param.name; *p; ++p) n += std::isalnum(std::uint8_t(*p)) ? *p : '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Table, BadPacket, testing::ValuesIn(kBad), bad_name);

TEST(Framer, DeliversPacketsAcksAndInterrupts) {
    Framer f;
    std::string stream = "+";
    // The stream is an ack, a packet, a nak, a bare 0x03, stray text and another packet. The text
    // " noise" lies outside a packet and must give no event, which leaves five.
    stream += frame("qC") + "-\x03 noise" + frame("m0,4");
    auto ev = feed_all(f, stream);
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[0].kind, K::Ack);
    EXPECT_EQ(ev[1].kind, K::Packet);
    EXPECT_EQ(ev[1].payload, "qC");
    EXPECT_EQ(ev[2].kind, K::Nak);
    EXPECT_EQ(ev[3].kind, K::Interrupt);
    EXPECT_EQ(ev[4].payload, "m0,4");
}

TEST(Framer, KeepsInterruptAndDollarBytesInsideBinaryData) {
    Framer f;
    // A 0x03 inside a packet is data; an escaped '$' does not start a packet.
    std::string payload = "X100,2:" + bytes({0x03, '}', '$' ^ 0x20});
    auto ev = feed_all(f, frame(payload));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, K::Packet);
    // The payload comes back with its '}' escapes still in place: the framer finds packet
    // boundaries, and decoding is left to parse_packet.
    EXPECT_EQ(ev[0].payload, payload);
}

TEST(Framer, RejectsBadChecksumsUnlessAcksAreOff) {
    // The checksum is the byte sum modulo 256: 'q' 0x71 plus 'C' 0x43 is 0xb4, accepted in either
    // letter case. Digits that are not hex count as a mismatch. With acks off even 00 passes,
    // because the sum is no longer compared.
    struct Case {
        const char* wire;
        bool no_ack;
        K want;
    } cases[] = {
        {"$qC#00", false, K::BadChecksum},
        {"$qC#b4", false, K::Packet},
        {"$qC#B4", false, K::Packet},
        {"$qC#zz", false, K::BadChecksum},
        {"$qC#00", true, K::Packet},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        // A new Framer per case keeps the no-ack setting and any partial input from carrying over.
        Framer f;
        f.set_no_ack(c.no_ack);
        auto ev = feed_all(f, c.wire);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].kind, c.want);
    }
}

TEST(Framer, DropsOverlongPacketsAndRecovers) {
    Framer f(16);
    // The limit counts payload bytes: 17 is over, exactly 16 still fits. The long packet yields a
    // single event, and its tail must not be taken for the start of the next one.
    auto ev = feed_all(f, frame(std::string(17, 'a')) + frame(std::string(16, 'b')));
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, K::Overlong);
    EXPECT_TRUE(ev[0].payload.empty());
    EXPECT_EQ(ev[1].kind, K::Packet);
    EXPECT_EQ(ev[1].payload, std::string(16, 'b'));
}

TEST(Framer, RestartsOnDollarInsideAPacket) {
    Framer f;
    // substr(1) drops the '$' that the literal already supplies. The second '$' abandons the
    // unfinished m0,4 without reporting it, so one event remains.
    auto ev = feed_all(f, "$m0,4$" + frame("g").substr(1));
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].payload, "g");
}

TEST(Encoding, FrameHexRegistersAndEscapes) {
    // 'O' 0x4f plus 'K' 0x4b is 0x9a.
    EXPECT_EQ(frame("OK"), "$OK#9a");
    EXPECT_EQ(frame(""), "$#00");
    EXPECT_EQ(reg_hex(0x20001980), "80190020");
    EXPECT_EQ(to_hex(std::string_view("reset")), "7265736574");
    // The expected literal is split because "\x03b" would be read as one hex escape. '*' is
    // escaped as well, since in a reply it marks run-length encoding.
    EXPECT_EQ(escape_binary("a#b$c}d*"), "a}\x03" "b}\x04" "c}]d}\x0a");
    // What escape_binary writes, the X parser reads back.
    std::string raw = bytes({0, '#', '$', '}', '*', 0x7f, 0xff});
    // The length is that of the raw bytes, before escaping. It is written in decimal where the
    // parser reads hex, which agrees here because 7 is a single digit.
    Parsed p = parse_packet("X0," + std::to_string(raw.size()) + ":" + escape_binary(raw));
    ASSERT_TRUE(std::holds_alternative<Command>(p));
    EXPECT_EQ(std::get<Command>(p).data, std::vector<std::uint8_t>(raw.begin(), raw.end()));
}

}  // namespace
