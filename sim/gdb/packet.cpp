/*
 * Splits gdb's byte stream into packets, decodes each payload into a Command and builds the text
 * that goes back. Framer::feed() takes one byte at a time and keeps its state between calls, so a
 * packet may arrive in pieces. A finished payload goes to parse_packet(), which picks a parser by
 * the first letter. The parsers share a Reader, whose position moves forward as fields are read
 * and whose error names the failure. For replies the caller hex-encodes or escapes the data first,
 * then passes it to frame(), which adds the checksum.
 */
#include "packet.h"

#include <algorithm>

namespace sim::gdb {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Takes both cases, though replies use lower case. The -1 for other characters doubles as the
// end-of-number test in Reader::number().
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A cursor over one payload. Each reader returns false on bad input and
// records why in `error`.
struct Reader {
    std::string_view s;
    std::size_t pos = 0;
    // Syntax is the default because some callers return fail(r) after a plain at_end() test, which
    // records nothing.
    ParseError error = ParseError::Syntax;

    bool at_end() const { return pos == s.size(); }
    bool peek(char c) const { return pos < s.size() && s[pos] == c; }
    bool fail(ParseError e) {
        error = e;
        return false;
    }
    bool expect(char c) {
        if (!peek(c)) return fail(ParseError::Syntax);
        ++pos;
        return true;
    }
    bool end() { return at_end() ? true : fail(ParseError::Syntax); }

    // One or more hex digits, at most 32 bits of value.
    bool number(std::uint32_t& out) {
        // 64 bits wide, so the ninth significant digit can be seen before it is lost: "ffffffff"
        // passes, "100000000" reaches 0x100000000 and fails as Hex. Leading zeros do no harm.
        std::uint64_t v = 0;
        std::size_t start = pos;
        while (pos < s.size() && hex_value(s[pos]) >= 0) {
            v = (v << 4) | std::uint64_t(hex_value(s[pos]));
            if (v > 0xFFFFFFFFu) return fail(ParseError::Hex);
            ++pos;
        }
        // No digit at all: a wrong character is a Hex error, a payload that ends here is a Syntax
        // error.
        if (pos == start) return fail(pos < s.size() ? ParseError::Hex : ParseError::Syntax);
        out = std::uint32_t(v);
        return true;
    }

    // A thread id: "-1" (all) or a hex number (0 = any).
    bool thread(std::int64_t& out) {
        // Tested before number(), which has no sign. Something like "-12" stops after "-1" and is
        // left for the caller's end() or separator check to reject.
        if (s.substr(pos, 2) == "-1") {
            pos += 2;
            out = -1;
            return true;
        }
        std::uint32_t v = 0;
        if (!number(v)) return false;
        out = v;
        return true;
    }

    // The rest of the payload as hex pairs.
    bool hex_bytes(std::vector<std::uint8_t>& out) {
        std::string_view rest = s.substr(pos);
        // An odd count is reported as Length before any digit is looked at, and it also keeps
        // rest[i + 1] inside the string.
        if (rest.size() % 2 != 0) return fail(ParseError::Length);
        out.clear();
        out.reserve(rest.size() / 2);
        for (std::size_t i = 0; i < rest.size(); i += 2) {
            int hi = hex_value(rest[i]), lo = hex_value(rest[i + 1]);
            if (hi < 0 || lo < 0) return fail(ParseError::Hex);
            out.push_back(std::uint8_t(hi << 4 | lo));
        }
        pos = s.size();
        return true;
    }

    // The rest of the payload as escaped binary ('}' then byte ^ 0x20).
    bool binary(std::vector<std::uint8_t>& out) {
        out.clear();
        out.reserve(s.size() - pos);
        while (pos < s.size()) {
            char c = s[pos++];
            if (c == '}') {
                // An escape mark with nothing after it is an error. Otherwise the pair '}' 0x03
                // yields 0x23, which is '#'.
                if (pos == s.size()) return fail(ParseError::Syntax);
                c = char(s[pos++] ^ 0x20);
            }
            out.push_back(std::uint8_t(c));
        }
        return true;
    }
};

Parsed fail(const Reader& r) { return r.error; }

// Fields that a parser does not set keep the defaults of Command.
Command make(Cmd kind) {
    Command c;
    c.kind = kind;
    return c;
}

// addr,length
bool addr_length(Reader& r, Command& c) {
    // The chain stops at the first reader that fails, so r.error still describes that failure when
    // the caller returns it.
    return r.number(c.addr) && r.expect(',') && r.number(c.length);
}

Parsed parse_memory_write(Reader& r, bool binary) {
    Command c = make(Cmd::WriteMemory);
    if (!addr_length(r, c) || !r.expect(':')) return fail(r);
    if (!(binary ? r.binary(c.data) : r.hex_bytes(c.data))) return fail(r);
    // The stated length counts decoded bytes, not characters: "M100,2:0aff" carries two. Buffers
    // are sized from the payload itself, so a huge stated length costs no memory and just fails
    // here.
    if (c.data.size() != c.length) return ParseError::Length;
    return c;
}

// c [addr] / s [addr]
Parsed parse_resume(Reader& r, Cmd kind) {
    Command c = make(kind);
    if (!r.at_end()) {
        if (!r.number(c.addr)) return fail(r);
        c.has_addr = true;
    }
    if (!r.end()) return fail(r);
    return c;
}

// C sig[;addr] / S sig[;addr]: the signal means nothing to a bare core.
Parsed parse_resume_signal(Reader& r, Cmd kind) {
    Command c = make(kind);
    std::uint32_t signal = 0;
    // The signal number must be well formed but is then dropped, so "C05;8000100" gives the same
    // Command as "c8000100".
    if (!r.number(signal)) return fail(r);
    if (r.peek(';')) {
        ++r.pos;
        if (!r.number(c.addr)) return fail(r);
        c.has_addr = true;
    }
    if (!r.end()) return fail(r);
    return c;
}

// vCont;action[:thread][;action[:thread]]...: the first action that names
// our one thread (or no thread, or all) decides.
Parsed parse_vcont(Reader& r) {
    std::optional<Cmd> chosen;
    bool unsupported = false;
    while (!r.at_end()) {
        // Each round starts on a ';', the first one being the one after "vCont". A ';' with no
        // action letter behind it is a Syntax error.
        if (!r.expect(';') || r.at_end()) return fail(r);
        char action = r.s[r.pos++];
        Cmd kind = Cmd::Unknown;
        switch (action) {
        case 'c': kind = Cmd::Continue; break;
        case 's': kind = Cmd::Step; break;
        case 'C':
        case 'S': {
            std::uint32_t signal = 0;
            if (!r.number(signal)) return fail(r);
            kind = action == 'C' ? Cmd::Continue : Cmd::Step;
            break;
        }
        // Stop and range-step are parsed but leave kind at Unknown, so if one of them is chosen
        // gdb gets the empty "not supported" reply.
        case 't': break;
        case 'r': {
            std::uint32_t start = 0, end = 0;
            if (!r.number(start) || !r.expect(',') || !r.number(end)) return fail(r);
            break;
        }
        default: return ParseError::Syntax;
        }
        std::int64_t thread = -1;
        if (r.peek(':')) {
            ++r.pos;
            if (!r.thread(thread)) return fail(r);
        }
        // Our thread is number 1. In "vCont;s:1;c" the step wins; in "vCont;c:2;s" the first
        // action names another thread, so the step wins again. Parsing goes on after the choice,
        // so a malformed later action still rejects the whole packet.
        if (!chosen && (thread == -1 || thread == 0 || thread == 1)) {
            if (kind == Cmd::Unknown) unsupported = true;
            chosen = kind;
        }
        if (!r.at_end() && !r.peek(';')) return ParseError::Syntax;
    }
    if (!chosen) return ParseError::Syntax;
    if (unsupported) return make(Cmd::Unknown);
    return make(*chosen);
}

Parsed parse_point(Reader& r, Cmd kind) {
    Command c = make(kind);
    std::uint32_t type = 0;
    if (!r.number(type) || !r.expect(',') || !r.number(c.addr) || !r.expect(',') ||
        !r.number(c.length) || !r.end())
        return fail(r);
    // Checked after the syntax, so a malformed packet is an error while a well-formed one of an
    // unknown type is merely unsupported. The cast below relies on PointType listing its values in
    // the protocol's order, 0 to 4.
    if (type > 4) return make(Cmd::Unknown);
    c.point = PointType(type);
    return c;
}

Parsed parse_query(std::string_view s) {
    Reader r{s};
    if (s == "qC") return make(Cmd::QueryThread);
    if (s == "qfThreadInfo") return make(Cmd::ThreadInfoFirst);
    if (s == "qsThreadInfo") return make(Cmd::ThreadInfoNext);
    if (s == "qOffsets") return make(Cmd::QueryOffsets);
    if (s == "qAttached" || starts_with(s, "qAttached:")) return make(Cmd::QueryAttached);
    if (s == "qSupported" || starts_with(s, "qSupported:")) {
        Command c = make(Cmd::QuerySupported);
        // "qSupported" has 10 characters and the colon is at index 10, so the feature list starts
        // at 11. With the colon but no list, substr(11) is empty.
        if (s.size() > 10) c.text = std::string(s.substr(11));
        return c;
    }
    if (starts_with(s, "qXfer:features:read:")) {
        // 20 is the length of the prefix. For "qXfer:features:read:target.xml:0,fff" the next
        // colon is at 30, so the annex is "target.xml" and the numbers start at 31.
        r.pos = 20;
        std::size_t colon = s.find(':', r.pos);
        if (colon == std::string_view::npos || colon == r.pos) return ParseError::Syntax;
        Command c = make(Cmd::ReadFeatures);
        c.text = std::string(s.substr(r.pos, colon - r.pos));
        r.pos = colon + 1;
        if (!addr_length(r, c) || !r.end()) return fail(r);
        return c;
    }
    if (starts_with(s, "qRcmd,")) {
        r.pos = 6;
        std::vector<std::uint8_t> bytes;
        if (!r.hex_bytes(bytes)) return fail(r);
        Command c = make(Cmd::Monitor);
        // The command arrives as hex: "7265736574" becomes "reset".
        c.text.assign(bytes.begin(), bytes.end());
        return c;
    }
    return make(Cmd::Unknown);
}

}  // namespace

// Moves Idle, Data, Check1, Check2 and back to Idle. Ack, Nak and Interrupt are recognised in
// Idle; inside a packet the same bytes are ordinary data.
std::optional<FrameEvent> Framer::feed(std::uint8_t b) {
    using K = FrameEvent::Kind;
    switch (state_) {
    case State::Idle:
        switch (b) {
        case '$':
            state_ = State::Data;
            buf_.clear();
            sum_ = 0;
            overlong_ = false;
            return std::nullopt;
        case '+': return FrameEvent{K::Ack, {}};
        case '-': return FrameEvent{K::Nak, {}};
        case 0x03: return FrameEvent{K::Interrupt, {}};
        default: return std::nullopt;  // line noise between packets
        }
    case State::Data:
        if (b == '#') {
            state_ = State::Check1;
        } else if (b == '$') {
            // A new packet before this one ended: gdb gave up on the old one.
            buf_.clear();
            sum_ = 0;
            overlong_ = false;
        } else {
            // The sum is taken modulo 256 over the bytes as sent, escapes included, and goes on
            // past the size limit even though the excess bytes are not stored.
            sum_ = std::uint8_t(sum_ + b);
            if (buf_.size() < max_)
                buf_.push_back(char(b));
            else
                overlong_ = true;
        }
        return std::nullopt;
    case State::Check1: {
        int v = hex_value(char(b));
        if (v < 0) {
            // The rest of a broken packet is then skipped as noise until the next '$', which also
            // resets the buffer and the sum.
            state_ = State::Idle;
            return FrameEvent{overlong_ ? K::Overlong : K::BadChecksum, {}};
        }
        check_ = std::uint8_t(v << 4);
        state_ = State::Check2;
        return std::nullopt;
    }
    case State::Check2: {
        state_ = State::Idle;
        int v = hex_value(char(b));
        // Tested before the checksum: a packet that does not fit would not fit when sent again
        // either, so it must not be reported as a bad checksum.
        if (overlong_) {
            buf_.clear();
            return FrameEvent{K::Overlong, {}};
        }
        // No-ack mode skips the comparison, but the two check characters must still be hex digits.
        if (v < 0 || (!no_ack_ && std::uint8_t(check_ | v) != sum_)) {
            buf_.clear();
            return FrameEvent{K::BadChecksum, {}};
        }
        FrameEvent e{K::Packet, std::move(buf_)};
        // A moved-from string has an unspecified value, so it is emptied explicitly.
        buf_.clear();
        return e;
    }
    }
    return std::nullopt;
}

// Does no escaping: the payload must already be free of raw '#' and '$'. "OK" sums to 0x4f + 0x4b
// = 0x9a and gives "$OK#9a"; an empty payload gives "$#00".
std::string frame(std::string_view payload) {
    std::uint8_t sum = 0;
    for (char c : payload) sum = std::uint8_t(sum + std::uint8_t(c));
    std::string out;
    out.reserve(payload.size() + 4);
    out += '$';
    out += payload;
    out += '#';
    out += kDigits[sum >> 4];
    out += kDigits[sum & 15];
    return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::string to_hex(std::string_view text) {
    return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string reg_hex(std::uint32_t v) {
    // Split by shifts, so the result does not depend on the host's byte order: 0x08000100 becomes
    // "00010008".
    std::uint8_t b[4] = {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    return to_hex(std::span<const std::uint8_t>(b, 4));
}

std::string escape_binary(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (char c : data) {
        // '*' is in the list because gdb reads it in a reply as a run-length mark. The output can
        // be twice as long as the input, which callers must allow for when they cap a chunk.
        if (c == '#' || c == '$' || c == '}' || c == '*') {
            out += '}';
            out += char(c ^ 0x20);
        } else {
            out += c;
        }
    }
    return out;
}

Parsed parse_packet(std::string_view s) {
    if (s.empty()) return make(Cmd::Unknown);
    // Position 1 skips the command letter; cases with a longer head set r.pos themselves.
    Reader r{s, 1};
    switch (s[0]) {
    case '?': return s.size() == 1 ? Parsed(make(Cmd::StopReason)) : Parsed(ParseError::Syntax);
    case 'g': return s.size() == 1 ? Parsed(make(Cmd::ReadRegisters)) : Parsed(ParseError::Syntax);
    case 'G': {
        Command c = make(Cmd::WriteRegisters);
        if (!r.hex_bytes(c.data)) return fail(r);
        // Fewer registers than the full set are accepted, as long as the data holds whole 4-byte
        // values. The upper bound keeps the server's index into kGRegisters in range.
        if (c.data.empty() || c.data.size() % 4 != 0 || c.data.size() > kGRegisters.size() * 4)
            return ParseError::Length;
        return c;
    }
    case 'p': {
        Command c = make(Cmd::ReadRegister);
        if (!r.number(c.regno) || !r.end()) return fail(r);
        return c;
    }
    case 'P': {
        Command c = make(Cmd::WriteRegister);
        std::vector<std::uint8_t> bytes;
        if (!r.number(c.regno) || !r.expect('=') || !r.hex_bytes(bytes)) return fail(r);
        if (bytes.size() != 4) return ParseError::Length;
        // Little-endian, the reverse of reg_hex(): "Pf=00010008" sets register 15 to 0x08000100.
        c.value = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
                  std::uint32_t(bytes[3]) << 24;
        return c;
    }
    case 'm': {
        Command c = make(Cmd::ReadMemory);
        if (!addr_length(r, c) || !r.end()) return fail(r);
        return c;
    }
    case 'M': return parse_memory_write(r, false);
    case 'X': return parse_memory_write(r, true);
    case 'c': return parse_resume(r, Cmd::Continue);
    case 's': return parse_resume(r, Cmd::Step);
    case 'C': return parse_resume_signal(r, Cmd::Continue);
    case 'S': return parse_resume_signal(r, Cmd::Step);
    case 'Z': return parse_point(r, Cmd::InsertPoint);
    case 'z': return parse_point(r, Cmd::RemovePoint);
    case 'k': return make(Cmd::Kill);
    case 'D':
        if (s.size() == 1 || s[1] == ';') return make(Cmd::Detach);
        return ParseError::Syntax;
    case 'H': {
        Command c = make(Cmd::SetThread);
        // The operation must be 'g' or 'c' but is not stored, so both give the same Command.
        if (s.size() < 2 || (s[1] != 'g' && s[1] != 'c')) return ParseError::Syntax;
        r.pos = 2;
        if (!r.thread(c.thread) || !r.end()) return fail(r);
        return c;
    }
    case 'T': {
        Command c = make(Cmd::ThreadAlive);
        if (!r.thread(c.thread) || !r.end()) return fail(r);
        return c;
    }
    case 'v':
        if (s == "vCont?") return make(Cmd::VContQuery);
        if (starts_with(s, "vCont;")) {
            // Left on the ';', since parse_vcont() expects one before every action, the first
            // included.
            r.pos = 5;
            return parse_vcont(r);
        }
        if (s == "vKill" || starts_with(s, "vKill;")) return make(Cmd::Kill);
        // An unrecognised 'v' packet must give the empty reply, not an error: gdb probes for
        // support this way.
        return make(Cmd::Unknown);
    case 'q': return parse_query(s);
    case 'Q':
        if (s == "QStartNoAckMode") return make(Cmd::StartNoAck);
        return make(Cmd::Unknown);
    default: return make(Cmd::Unknown);
    }
}

const char* to_string(ParseError e) {
    switch (e) {
    case ParseError::Syntax: return "syntax";
    case ParseError::Hex: return "hex";
    case ParseError::Length: return "length";
    }
    return "?";
}

}  // namespace sim::gdb
