// The wire format of gdb's remote serial protocol, without any I/O.
//
// Framer turns the byte stream from gdb into events (a packet with a good
// checksum, a bad one, an over-long one, an ack, a Ctrl-C). parse_packet()
// turns one packet's payload into a Command or says why it cannot. Both are
// pure: no allocation beyond the size limits, no exceptions for bad input,
// so they can be driven by a fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "target.h"

namespace sim::gdb {

// The largest payload we accept (advertised to gdb as PacketSize) and the
// most bytes one memory read answers (gdb splits larger reads itself; a
// reply carries two hex digits per byte, so this keeps replies at the same
// size as requests).
inline constexpr std::size_t kMaxPacket = 4096;
inline constexpr std::size_t kMaxMemoryRead = kMaxPacket / 2;

struct FrameEvent {
    enum class Kind : std::uint8_t {
        Packet,       // payload holds the (still escaped) packet data
        BadChecksum,  // answer '-': gdb sends it again
        Overlong,     // the packet did not fit; its bytes were dropped
        Ack,          // '+'
        Nak,          // '-': send the last reply again
        Interrupt,    // 0x03 outside a packet
    };
    Kind kind;
    std::string payload;
};

class Framer {
public:
    explicit Framer(std::size_t max_payload = kMaxPacket) : max_(max_payload) {}

    // Feeds one byte; returns an event when it completes one.
    std::optional<FrameEvent> feed(std::uint8_t byte);
    // In no-ack mode gdb sends no '+'/'-' and checksums are not checked.
    void set_no_ack(bool on) { no_ack_ = on; }

private:
    enum class State : std::uint8_t { Idle, Data, Check1, Check2 };
    std::size_t max_;
    State state_ = State::Idle;
    bool overlong_ = false;
    bool no_ack_ = false;
    std::uint8_t sum_ = 0;
    std::uint8_t check_ = 0;
    std::string buf_;
};

// "$payload#cs".
std::string frame(std::string_view payload);
// Hex of bytes, two lower-case digits each.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view text);
// A 32-bit register value as gdb wants it: 8 hex digits, little-endian.
std::string reg_hex(std::uint32_t value);
// Binary data with '#', '$', '}' and '*' escaped ('}' then byte ^ 0x20).
std::string escape_binary(std::string_view data);

enum class PointType : std::uint8_t { SoftwareBreak, HardwareBreak, WriteWatch, ReadWatch, AccessWatch };

enum class Cmd : std::uint8_t {
    Unknown,          // answered with an empty packet: "not supported"
    QuerySupported,   // qSupported[:features]; text = gdb's features
    ReadFeatures,     // qXfer:features:read:annex:offset,length; text = annex
    StartNoAck,       // QStartNoAckMode
    QueryAttached,    // qAttached[:pid]
    QueryThread,      // qC
    ThreadInfoFirst,  // qfThreadInfo
    ThreadInfoNext,   // qsThreadInfo
    QueryOffsets,     // qOffsets
    Monitor,          // qRcmd,hex; text = the decoded command
    StopReason,       // ?
    ReadRegisters,    // g
    WriteRegisters,   // G hex; data = the register bytes
    ReadRegister,     // p n; regno
    WriteRegister,    // P n=v; regno, value
    ReadMemory,       // m addr,length
    WriteMemory,      // M addr,length:hex and X addr,length:binary; data
    Continue,         // c [addr], C sig[;addr], vCont;c / vCont;C
    Step,             // s [addr], S sig[;addr], vCont;s / vCont;S
    VContQuery,       // vCont?
    InsertPoint,      // Z type,addr,kind
    RemovePoint,      // z type,addr,kind
    Kill,             // k, vKill
    Detach,           // D, D;pid
    SetThread,        // H op thread
    ThreadAlive,      // T thread; thread
};

struct Command {
    Cmd kind = Cmd::Unknown;
    std::uint32_t addr = 0;    // memory and point commands; resume address; qXfer offset
    std::uint32_t length = 0;  // memory commands; point kind; qXfer length
    bool has_addr = false;     // c/s/C/S with an address
    std::uint32_t regno = 0;
    std::uint32_t value = 0;
    PointType point = PointType::SoftwareBreak;
    std::int64_t thread = 0;   // H, T (-1: all, 0: any)
    std::vector<std::uint8_t> data;
    std::string text;
};

enum class ParseError : std::uint8_t {
    Syntax,   // a known packet with a missing or wrong separator, or trailing bytes
    Hex,      // a non-hex digit, or a number wider than 32 bits
    Length,   // data that does not match its stated length, or is too long
};

using Parsed = std::variant<Command, ParseError>;
// Parses one payload as Framer delivered it (X data still escaped).
Parsed parse_packet(std::string_view payload);

const char* to_string(ParseError e);

}  // namespace sim::gdb
