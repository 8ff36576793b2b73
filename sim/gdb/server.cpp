/*
 * Serves one gdb client at a time on a loopback TCP port and drives a Target on its behalf.
 * serve_one() accepts a connection and runs a Session, where received bytes pass through the
 * framer, a good packet becomes a Command, and handle() picks the method that acts on the target
 * and replies. While the target continues or a monitor command runs, a watcher thread reads the
 * socket instead, turning Ctrl-C or a lost client into a halt request and stashing other bytes for
 * run() to consume next. stop() ends either wait through a flag, a halt request and a pipe.
 */
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "packet.h"

namespace sim::gdb {

namespace {

// The registers gdb is told about. Numbers 16-24 (the FPA registers of old
// ARM cores) are left out, so xpsr is 25 and the system registers follow.
constexpr std::string_view kTargetXml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32" regnum="0"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32" regnum="25"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" regnum="26" type="data_ptr" group="system"/>
    <reg name="psp" bitsize="32" type="data_ptr" group="system"/>
    <reg name="primask" bitsize="32" type="int" group="system"/>
    <reg name="basepri" bitsize="32" type="int" group="system"/>
    <reg name="faultmask" bitsize="32" type="int" group="system"/>
    <reg name="control" bitsize="32" type="int" group="system"/>
  </feature>
</target>
)";

// Error replies: what gdb shows as "E01" etc.
constexpr const char* kBadPacket = "E01";    // malformed packet
// Kept apart from kRefused: is_register() decides this one before the target is asked.
constexpr const char* kBadRegister = "E02";  // no such register
constexpr const char* kRefused = "E03";      // the target refused (unmapped memory, no slot...)
constexpr const char* kTooMany = "E04";      // too many breakpoints and watchpoints

// At most this many points are tracked for the clean-up at detach.
constexpr std::size_t kMaxPoints = 256;
// Bytes gdb may send while the target runs (normally only Ctrl-C).
constexpr std::size_t kMaxStash = 64 * 1024;
// A reply is sent again for at most this many '-' (gdb itself gives up
// after a few): a flood of them costs nothing but reading.
constexpr unsigned kMaxResends = 8;

// Reads errno at the moment of the call, so it must come before any other system call that could
// overwrite it.
std::system_error sys_error(const char* what) { return {errno, std::generic_category(), what}; }

// A send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// closed connection into an error return where SIGPIPE would end the process. The send timeout set
// in serve_one() also shows up as a failure here, and callers then treat the client as gone.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(std::size_t(n));
    }
    return true;
}

std::string hex32(std::uint32_t v) {
    // Eight digits and the terminating zero.
    char buf[9];
    std::snprintf(buf, sizeof buf, "%x", v);
    return buf;
}

std::string hex8(unsigned v) {
    char buf[3];
    // The mask keeps the result at two digits whatever the value: an exit code of 256 gives "00",
    // and -1 gives "ff".
    std::snprintf(buf, sizeof buf, "%02x", v & 0xFF);
    return buf;
}

// A one-letter reply head and its payload. Built by appending: GCC 12 warns
// falsely (-Wrestrict) on `"x" + std::string` once it is inlined.
std::string headed(char head, std::string_view payload) {
    std::string r;
    r.reserve(1 + payload.size());
    r += head;
    r += payload;
    return r;
}

// Ends when read() finds the pipe empty and returns -1, which needs the pipe to be non-blocking;
// otherwise the last read would wait for ever.
void drain(int fd) {
    char buf[64];
    while (::read(fd, buf, sizeof buf) > 0) {}
}

// The stop gdb is told of before the target has run (and after a reset).
StopReason trap_stop() {
    StopReason s;
    s.kind = StopKind::Trap;
    return s;
}

struct Point {
    PointType type;
    std::uint32_t addr, length;
    // A breakpoint is one per address and type whatever its length (the
    // target keeps one per address); a watchpoint one per address, length
    // and type.
    bool same(const Point& o) const {
        // Breakpoints at 0x100 with lengths 2 and 4 are therefore the same point, while
        // watchpoints at 0x100 with lengths 2 and 4 are two.
        const bool is_break = type == PointType::SoftwareBreak || type == PointType::HardwareBreak;
        return type == o.type && addr == o.addr && (is_break || length == o.length);
    }
};

}  // namespace

const char* to_string(SessionEnd end) {
    switch (end) {
    case SessionEnd::Detached: return "detached";
    case SessionEnd::Killed: return "killed";
    case SessionEnd::Disconnected: return "disconnected";
    case SessionEnd::Stopped: return "stopped";
    case SessionEnd::Ended: return "ended";
    }
    return "?";
}

// One connected client: framing, acks and the commands.
class Server::Session {
public:
    // The session borrows the socket, which serve_one() closes, but owns this pipe. It is
    // non-blocking so that drain() can empty it.
    Session(Server& server, int fd) : server_(server), target_(server.target_), fd_(fd) {
        ::pipe2(watch_wake_, O_CLOEXEC | O_NONBLOCK);
    }
    ~Session() {
        ::close(watch_wake_[0]);
        ::close(watch_wake_[1]);
    }

    SessionEnd run() {
        // A halt request left from before this session must not stop the client's first run.
        target_.clear_halt();
        char buf[4096];
        for (;;) {
            // Bytes the watcher took while the target ran are older than what is still in the
            // socket, so they go first.
            if (!stash_.empty()) {
                std::string bytes;
                // Swapped out because consuming them may start another run, whose watcher appends
                // to stash_ while this text is still being walked.
                bytes.swap(stash_);
                if (auto end = consume(bytes)) return *end;
                continue;
            }
            pollfd fds[3] = {{fd_, POLLIN, 0}, {server_.listen_fd_, POLLIN, 0}, {server_.wake_[0], POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return hang_up();
            }
            // Looked at before the sockets, so stop() wins over commands that are waiting. The
            // byte in the wake pipe is not read here and keeps the pipe readable.
            if (server_.stopping_) return SessionEnd::Stopped;
            if (fds[1].revents & POLLIN) turn_away();
            // A hang-up or socket error is also left to recv(), which first hands over data still
            // queued and then returns 0 or an error.
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return hang_up();
                if (auto end = consume(std::string_view(buf, std::size_t(n)))) return *end;
            }
        }
    }

private:
    // Feeds received bytes through the framer; a value when the session ends.
    std::optional<SessionEnd> consume(std::string_view bytes) {
        using K = FrameEvent::Kind;
        for (char c : bytes) {
            auto event = framer_.feed(std::uint8_t(c));
            if (!event) continue;
            switch (event->kind) {
            case K::Ack: break;
            case K::Interrupt: break;  // the target is already stopped
            case K::Nak:
                // Nothing is resent in no-ack mode or before the first reply.
                if (no_ack_ || last_.empty()) break;
                // The counter reaches 8 after eight resends; the ninth request logs this line and
                // moves it to 9, and later ones are dropped silently. reply() sets it back to 0
                // with the next packet.
                if (resends_ == kMaxResends) {
                    log("   (further requests to resend ignored)");
                    ++resends_;
                }
                if (resends_ > kMaxResends) break;
                ++resends_;
                if (!write(last_)) return hang_up();
                break;
            case K::BadChecksum:
                if (!no_ack_ && !write("-")) return hang_up();
                break;
            case K::Overlong:
                log("<- (over-long packet dropped)");
                // Acknowledged with '+' in spite of the loss, since a '-' would make gdb send the
                // same over-long packet again. The error reply then answers it.
                if ((!no_ack_ && !write("+")) || !reply(kBadPacket)) return hang_up();
                break;
            case K::Packet:
                log("<- " + event->payload);
                if (!no_ack_ && !write("+")) return hang_up();
                if (auto end = handle(event->payload)) return *end;
                break;
            }
            if (hung_up_) return hang_up();
        }
        return std::nullopt;
    }

    std::optional<SessionEnd> handle(std::string_view payload) {
        Parsed parsed = parse_packet(payload);
        if (auto* e = std::get_if<ParseError>(&parsed)) {
            log(std::string("   bad packet: ") + to_string(*e));
            // A malformed packet costs only an error reply; the session goes on.
            return send(kBadPacket);
        }
        Command& c = std::get<Command>(parsed);
        switch (c.kind) {
        case Cmd::StartNoAck: {
            auto end = send("OK");
            // The mode is kept in two places: here it ends the sending of '+' and '-' and the
            // answering of '-', in the framer it ends the checksum test.
            no_ack_ = true;
            framer_.set_no_ack(true);
            return end;
        }
        case Cmd::Monitor: return monitor(c.text);
        case Cmd::ReadRegisters:
        case Cmd::WriteRegisters:
        case Cmd::ReadRegister:
        case Cmd::WriteRegister:
        case Cmd::ReadMemory:
        case Cmd::WriteMemory: return send(access(c));
        case Cmd::Continue:
        case Cmd::Step: return resume(c);
        case Cmd::InsertPoint:
        case Cmd::RemovePoint: return point(c);
        case Cmd::Kill:
            // The points go first, so none that this client set is left in the target for the next
            // one.
            clear_points();
            target_.kill();
            if (payload != "k") send("OK");  // vKill is answered, k is not
            return SessionEnd::Killed;
        case Cmd::Detach:
            clear_points();
            send("OK");
            target_.detach();
            return SessionEnd::Detached;
        default: return send(query(c));
        }
    }

    // The reply to a query of the handshake, the threads or the stop.
    std::string query(const Command& c) {
        switch (c.kind) {
        case Cmd::QuerySupported:
            // gdb lists what it understands; stop_reply() uses these two only when gdb has
            // announced them.
            swbreak_ = c.text.find("swbreak+") != std::string::npos;
            hwbreak_ = c.text.find("hwbreak+") != std::string::npos;
            // PacketSize is in hex, so 4096 is sent as 1000.
            return "PacketSize=" + hex32(kMaxPacket) + ";qXfer:features:read+;swbreak+;hwbreak+;QStartNoAckMode+";
        case Cmd::ReadFeatures: {
            if (c.text != "target.xml") return kBadPacket;
            // An offset at or past the end gets an empty last piece. The test also keeps substr()
            // below from throwing.
            if (c.addr >= kTargetXml.size()) return "l";
            // Escaping can double the size of the data, hence half a packet at most.
            std::size_t n = std::min<std::size_t>(c.length, kMaxPacket / 2);
            std::string_view chunk = kTargetXml.substr(c.addr, n);
            // 'l' marks the last piece and 'm' tells gdb to ask again from the next offset.
            bool last = c.addr + chunk.size() >= kTargetXml.size();
            return headed(last ? 'l' : 'm', escape_binary(chunk));
        }
        case Cmd::QueryAttached: return "1";
        case Cmd::QueryThread: return "QC1";
        case Cmd::ThreadInfoFirst: return "m1";
        case Cmd::ThreadInfoNext: return "l";
        case Cmd::QueryOffsets: return "Text=0;Data=0;Bss=0";
        case Cmd::StopReason: return stop_reply();
        case Cmd::VContQuery: return "vCont;c;C;s;S";
        // Thread 1 is the only one, and -1 (all) and 0 (any) include it.
        case Cmd::SetThread: return c.thread <= 1 ? "OK" : kBadPacket;
        case Cmd::ThreadAlive: return c.thread == 1 ? "OK" : kBadPacket;
        default: return "";  // unknown: gdb takes an empty reply as "not supported"
        }
    }

    // The reply to a read or write of registers or memory.
    std::string access(const Command& c) {
        switch (c.kind) {
        case Cmd::ReadRegisters: {
            std::string out;
            for (unsigned r : kGRegisters) {
                std::uint32_t v = 0;
                // Eight x's are the protocol's way to say that a value is unavailable, and they
                // keep the registers after it in place.
                out += target_.read_register(r, v) ? reg_hex(v) : "xxxxxxxx";
            }
            return out;
        }
        case Cmd::WriteRegisters: {
            bool ok = true;
            for (std::size_t i = 0; i < c.data.size() / 4; ++i) {
                const std::uint8_t* b = &c.data[i * 4];
                // The bytes arrive lowest first: 78 56 34 12 gives 0x12345678. The top byte is
                // widened to unsigned before the shift, so that it doesn't shift into the sign bit
                // of an int.
                std::uint32_t v = b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24;
                // The write stands left of &&, so the remaining registers are still written after
                // one was refused.
                ok = target_.write_register(kGRegisters[i], v) && ok;
            }
            return ok ? "OK" : kRefused;
        }
        case Cmd::ReadRegister: {
            std::uint32_t v = 0;
            if (!is_register(c.regno)) return kBadRegister;
            return target_.read_register(c.regno, v) ? reg_hex(v) : std::string(kRefused);
        }
        case Cmd::WriteRegister:
            if (!is_register(c.regno)) return kBadRegister;
            return target_.write_register(c.regno, c.value) ? "OK" : kRefused;
        case Cmd::ReadMemory: {
            // Shorter replies are allowed: cap the length, and stop at the
            // top of the address space.
            std::uint64_t room = 0x1'0000'0000ull - c.addr;
            std::size_t n = std::size_t(std::min<std::uint64_t>({c.length, kMaxMemoryRead, room}));
            // room is at least 1, so this happens only for a requested length of 0.
            if (n == 0) return kBadPacket;
            std::vector<std::uint8_t> bytes(n);
            if (!target_.read_memory(c.addr, bytes.data(), n)) return kRefused;
            return to_hex(bytes);
        }
        case Cmd::WriteMemory:
            // A write of no bytes succeeds without asking the target; gdb sends one to find out
            // whether X packets are supported.
            if (c.data.empty()) return "OK";
            // A block may end exactly at the top of the address space but not wrap round to 0. The
            // sum is taken in 64 bits so that it can't wrap itself.
            if (std::uint64_t(c.addr) + c.data.size() > 0x1'0000'0000ull) return kBadPacket;
            return target_.write_memory(c.addr, c.data.data(), c.data.size()) ? "OK" : kRefused;
        default: return "";
        }
    }

    std::optional<SessionEnd> resume(const Command& c) {
        // After the program has exited there is nothing to run until a monitor reset clears the
        // flag.
        if (exited_) return send(kBadPacket);
        if (c.has_addr && !target_.write_register(reg::pc, c.addr)) return send(kRefused);
        ResumeMode mode = c.kind == Cmd::Step ? ResumeMode::Step : ResumeMode::Continue;
        // A step runs without a watcher, so bytes that arrive meanwhile stay in the socket for
        // run().
        if (mode == ResumeMode::Step) last_stop_ = target_.resume(mode);
        else watched([&] { last_stop_ = target_.resume(mode); });
        // Ctrl-C may arrive just as the target stops by itself, and the unused request would then
        // cut the next run short. stopping_ is read only after this, so a stop() whose request is
        // cleared here is still noticed.
        target_.clear_halt();
        if (last_stop_.kind == StopKind::Exited) exited_ = true;
        if (hung_up_) return hang_up();
        if (server_.stopping_) return SessionEnd::Stopped;
        // Console output has to go out ahead of the stop reply, because gdb takes the run as over
        // once it has that reply.
        if (!last_stop_.message.empty())
            if (auto end = send(headed('O', to_hex(last_stop_.message + "\n")))) return end;
        if (auto end = send(stop_reply())) return end;
        // The client still gets its stop reply before the session ends.
        if (last_stop_.ends_session) return SessionEnd::Ended;
        return std::nullopt;
    }

    // Runs `f` (which runs the target) with a watcher reading the socket
    // meanwhile, so that Ctrl-C (and a client that goes away) stops it. The
    // watcher is stopped and joined however `f` ends: a run that throws (an
    // output that cannot be written) must not leave it running.
    template <class F>
    void watched(F f) {
        std::thread watcher([this] { watch(); });
        // Declared after the thread and so destroyed before it: a std::thread destroyed before it
        // is joined would terminate the program.
        struct StopWatcher {
            Server::Session& s;
            std::thread& t;
            ~StopWatcher() {
                char one = 1;
                (void)!::write(s.watch_wake_[1], &one, 1);
                // Join before draining. Emptied earlier, the pipe could lose the byte before the
                // watcher saw it; left full, it would end the next watcher at once.
                t.join();
                drain(s.watch_wake_[0]);
            }
        } stop{*this, watcher};
        f();
    }

    // Runs on the watcher thread while the target runs.
    void watch() {
        char buf[1024];
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {watch_wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before the socket, so that once the run is over the watcher takes no more
            // bytes and run() finds them there.
            if (fds[1].revents & POLLIN) return;
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    // Set before the halt request, so that when the target stops because of it,
                    // the session thread already finds the flag set.
                    hung_up_ = true;
                    target_.request_halt();
                    return;
                }
                for (ssize_t i = 0; i < n; ++i) {
                    // Ctrl-C acts at once and is not stashed. The other bytes keep their order,
                    // and those beyond kMaxStash are dropped.
                    if (buf[i] == 0x03) {
                        target_.request_halt();
                    } else if (stash_.size() < kMaxStash) {
                        stash_ += buf[i];
                    }
                }
            }
        }
    }

    std::optional<SessionEnd> point(const Command& c) {
        // Inserting a point that is there already changes nothing, so
        // repeating a packet never grows the target's lists past the cap.
        Point p{c.point, c.addr, c.length};
        bool insert = c.kind == Cmd::InsertPoint;
        auto it = std::find_if(points_.begin(), points_.end(), [&](const Point& q) { return q.same(p); });
        // Comes before the limit, so repeating a known point is answered with OK even when the
        // list is full.
        if (insert && it != points_.end()) return send("OK");
        if (insert && points_.size() >= kMaxPoints) return send(kTooMany);
        // The target is asked before the list changes, so points_ holds only what the target
        // accepted. Removing a point that isn't listed is still passed on, and a refused removal
        // leaves the entry in place.
        if (!apply(p, insert)) return send(kRefused);
        if (insert) points_.push_back(p);
        if (!insert && it != points_.end()) points_.erase(it);
        return send("OK");
    }

    bool apply(const Point& p, bool insert) {
        switch (p.type) {
        case PointType::SoftwareBreak:
        case PointType::HardwareBreak: {
            BreakKind k = p.type == PointType::SoftwareBreak ? BreakKind::Software : BreakKind::Hardware;
            return insert ? target_.set_breakpoint(k, p.addr, p.length)
                          : target_.clear_breakpoint(k, p.addr, p.length);
        }
        case PointType::WriteWatch:
        case PointType::ReadWatch:
        case PointType::AccessWatch: {
            WatchKind k = p.type == PointType::WriteWatch  ? WatchKind::Write
                          : p.type == PointType::ReadWatch ? WatchKind::Read
                                                           : WatchKind::Access;
            return insert ? target_.set_watchpoint(k, p.addr, p.length)
                          : target_.clear_watchpoint(k, p.addr, p.length);
        }
        }
        return false;
    }

    void clear_points() {
        // Results are ignored, since the client is leaving and there is nobody to tell.
        for (const Point& p : points_) apply(p, false);
        points_.clear();
    }

    std::optional<SessionEnd> monitor(const std::string& command) {
        std::string out;
        if (command == "reset" || command == "reset halt") {
            if (target_.reset()) {
                // Brings the session's view in line with the target: a '?' now reports a plain
                // trap, and resume() works again after an exit.
                last_stop_ = trap_stop();
                exited_ = false;
                out = "target reset and halted (gdb shows the new registers after `maintenance flush "
                      "register-cache`)\n";
            } else {
                out = target_.reset_refusal() + "\n";
            }
        } else if (command == "halt") {
            out = "target halted\n";
        } else if (command == "help" || command.empty()) {
            out = "monitor commands:\n  reset, reset halt   back to the reset state, halted\n"
                  "  halt                (the target is halted whenever gdb can ask)\n"
                  "  help                this list\n" + target_.monitor_help();
        } else {
            std::optional<std::string> text;
            // A monitor command may take long, so it gets a watcher as a run does, followed by the
            // same clean-up and checks as in resume().
            watched([&] { text = target_.monitor(command); });
            target_.clear_halt();
            if (hung_up_) return hang_up();
            if (server_.stopping_) return SessionEnd::Stopped;
            // The echo is cut at 80 characters to keep the reply short for a long unknown command.
            out = text ? *text : "unknown monitor command: " + command.substr(0, 80) + " (monitor help lists them)\n";
        }
        // The text goes as console output, and the OK after it tells gdb that the command is
        // finished.
        if (auto end = send(headed('O', to_hex(out)))) return end;
        return send("OK");
    }

    // Built anew from last_stop_ at each call, so '?' repeats the latest stop, with the registers
    // as they are now.
    std::string stop_reply() {
        const StopReason& s = last_stop_;
        auto t = [&](int signal, std::string extra) {
            std::string r = headed('T', hex8(unsigned(signal))) + extra;
            // gdb nearly always wants these two after a stop, and sending them along saves it a
            // request. A pc of 0x120 appears as 0f:20010000; with the value's lowest byte first.
            for (unsigned regno : {reg::sp, reg::pc}) {
                std::uint32_t v = 0;
                if (target_.read_register(regno, v)) r += hex8(regno) + ":" + reg_hex(v) + ";";
            }
            return r + "thread:1;";
        };
        switch (s.kind) {
        case StopKind::Breakpoint:
            // Without gdb's announcement the stop is sent as a plain trap, which any gdb
            // understands.
            if (s.breakpoint == BreakKind::Software && swbreak_) return t(sig::kTrap, "swbreak:;");
            if (s.breakpoint == BreakKind::Hardware && hwbreak_) return t(sig::kTrap, "hwbreak:;");
            return t(sig::kTrap, "");
        case StopKind::Watchpoint: {
            // The key tells gdb the kind of watchpoint; the address after it is that of the data,
            // not of the instruction.
            const char* key = s.watch == WatchKind::Write ? "watch" : s.watch == WatchKind::Read ? "rwatch" : "awatch";
            return t(sig::kTrap, std::string(key) + ":" + hex32(s.data_addr) + ";");
        }
        case StopKind::Step: return t(sig::kTrap, "");
        case StopKind::Interrupted: return t(sig::kInt, "");
        case StopKind::Exited: return headed('W', hex8(unsigned(s.exit_code)));
        case StopKind::Trap: return t(s.signal, "");
        }
        return "S05";
    }

    // Sends one reply packet; a value when the client is gone.
    std::optional<SessionEnd> send(std::string_view payload) {
        if (!reply(payload)) return hang_up();
        return std::nullopt;
    }
    bool reply(std::string_view payload) {
        log("-> " + std::string(payload));
        // Kept complete with its checksum so that a '-' can be answered by sending the same bytes
        // again.
        last_ = frame(payload);
        resends_ = 0;
        return write(last_);
    }
    bool write(std::string_view bytes) { return send_all(fd_, bytes); }

    // The one way out for a lost client, whether a read, a write or the watcher noticed it: the
    // points go, then the target is let go.
    SessionEnd hang_up() {
        clear_points();
        target_.detach();
        return SessionEnd::Disconnected;
    }

    // Only run() calls this, so while the target runs a second client waits in the listen queue
    // until the next stop. The checksum in the canned reply is the sum of its characters: 0x45 +
    // 0x30 + 0x31 = 0xa6. The send doesn't block, so a slow stranger can't hold up the debugger
    // being served.
    void turn_away() {
        int extra = ::accept4(server_.listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (extra >= 0) {
            // It hears an error reply, then a clean close.
            static constexpr char kBusy[] = "$E01#a6";
            (void)!::send(extra, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::shutdown(extra, SHUT_RDWR);
            ::close(extra);
            log("   a second client was turned away");
            if (server_.options_.notice) server_.options_.notice("a second client was turned away: one debugger at a time");
        }
    }

    void log(const std::string& line) {
        if (server_.options_.log) server_.options_.log(line);
    }

    Server& server_;
    Target& target_;
    int fd_;
    // The watcher polls the read end [0]; StopWatcher writes to [1] to end it.
    int watch_wake_[2] = {-1, -1};
    Framer framer_;
    bool no_ack_ = false;
    bool swbreak_ = false, hwbreak_ = false;
    // Set by resume() when the program exits, cleared by a successful monitor reset.
    bool exited_ = false;
    // Atomic because the watcher thread sets it and the session thread reads it.
    std::atomic<bool> hung_up_{false};
    std::string stash_;  // written by the watcher only while the main loop waits in resume()
    std::string last_;   // the last packet sent, for a '-'
    unsigned resends_ = 0;  // of last_
    // Starts as a trap so that gdb's first '?' has an answer before anything has run.
    StopReason last_stop_ = trap_stop();
    std::vector<Point> points_;
};

Server::Server(Target& target, ServerOptions options) : target_(target), options_(std::move(options)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) < 0) throw sys_error("gdb server: pipe");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw sys_error("gdb server: socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options_.port);
    // Loopback only: connections from other machines don't reach the server.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(listen_fd_, 1) < 0) {
        // The exception is made before the descriptors are closed, as close() could change the
        // errno it reports.
        auto e = sys_error(("gdb server: cannot listen on 127.0.0.1:" + std::to_string(options_.port)).c_str());
        ::close(listen_fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
        throw e;
    }
    // With port 0 the system picks a free port, and only the bound socket can tell which one.
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

Server::~Server() {
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void Server::stop() {
    // The flag comes first, so whoever wakes from the halt or the pipe finds it already set. The
    // halt request ends a running target, the byte ends a poll() in run() or serve_one().
    stopping_ = true;
    target_.request_halt();
    char one = 1;
    (void)!::write(wake_[1], &one, 1);
}

bool Server::client_waiting() const {
    // A timeout of 0 makes this a look without waiting, and the connection stays in the queue for
    // serve_one().
    pollfd fd{listen_fd_, POLLIN, 0};
    return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN);
}

SessionEnd Server::serve_one() {
    int fd = -1;
    while (fd < 0) {
        if (stopping_) return SessionEnd::Stopped;
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // After EINTR both revents are still 0, so nothing is accepted and the loop polls again.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) throw sys_error("gdb server: poll");
        if (stopping_) return SessionEnd::Stopped;
        if (fds[0].revents & POLLIN) fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // Without TCP_NODELAY the small packets of this request-and-reply traffic could be held back
    // to be merged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A client that stops reading must not block the server for ever.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    SessionEnd end;
    {
        // The inner scope ends the session before the socket it uses is closed.
        Session session(*this, fd);
        end = session.run();
    }
    ::close(fd);
    return end;
}

}  // namespace sim::gdb
