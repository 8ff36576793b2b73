// The server over a real loopback socket, against a fake target.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "fake_target.h"
#include "rsp_client.h"
#include "sim/gdb/server.h"

using namespace sim::gdb;
using fake::FakeTarget;

namespace {

// A server on an ephemeral port, serving one session on its own thread.
class ServerTest : public testing::Test {
protected:
    // The order matters: the port is known once the server is constructed, and the client may
    // connect before serve_one() has got round to accepting it. Every test thus starts with one
    // open session and a halted target.
    void SetUp() override {
        server = std::make_unique<Server>(target);
        end = std::async(std::launch::async, [this] { return server->serve_one(); });
        client = std::make_unique<RspClient>(server->port());
    }
    void TearDown() override {
        // The future is no longer valid once session_end() has taken its result, so the server is
        // stopped here only for a test that left its session open.
        if (end.valid() && end.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            server->stop();
            ASSERT_EQ(end.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "server did not stop";
        }
    }
    // Taking the result uses up the future, so a test may call this once. It also orders the two
    // threads: whatever the session did to the target can be read afterwards without a race.
    SessionEnd session_end() {
        EXPECT_EQ(end.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "session did not end";
        return end.get();
    }
    // Waits up to about a second (500 times 2 ms) for resume() to set the flag, so that what a
    // test sends next arrives during the run and not before it.
    void wait_running() {
        for (int i = 0; i < 500 && !target.running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(target.running) << "target never started running";
    }

    // Members are destroyed in reverse order: the client hangs up first, then the future waits for
    // the session thread, and only then do the server and the target it refers to go away.
    FakeTarget target;
    std::unique_ptr<Server> server;
    std::future<SessionEnd> end;
    std::unique_ptr<RspClient> client;
};

TEST_F(ServerTest, ListensOnLoopbackOnly) {
    // The kernel's own table of listening sockets: local address 127.0.0.1.
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", server->port());
    bool found = false;
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state;
        in >> slot >> local >> remote >> state;
        // State 0A is LISTEN. Testing it first also keeps the heading line out, whose second word
        // has no colon and would make substr() throw. Only the port (":" and four digits, from
        // position 8 of want) selects the line, so a server listening on all addresses is found
        // too and then fails the comparison below.
        if (state == "0A" && local.substr(local.find(':')) == std::string(want).substr(8)) {
            EXPECT_EQ(local, want);
            found = true;
        }
    }
    EXPECT_TRUE(found) << "no listening socket on port " << server->port();
}

TEST_F(ServerTest, AnswersTheQueriesGdbStartsWith) {
    // The rows run in order within one session, and the last one depends on the row before it:
    // monitor help answers with two packets, and the empty request reads the second.
    struct Case {
        const char* request;
        const char* reply;  // a regular expression
    } cases[] = {
        {"qSupported:multiprocess+;swbreak+;hwbreak+;xmlRegisters=i386",
         "PacketSize=1000;qXfer:features:read\\+;swbreak\\+;hwbreak\\+;QStartNoAckMode\\+"},
        {"vMustReplyEmpty", ""},
        {"Hg0", "OK"},
        {"Hc-1", "OK"},
        {"Hg2", "E01"},
        {"qTStatus", ""},
        {"?", "T05(0d:80190020;)(0f:00010000;)thread:1;"},
        {"qfThreadInfo", "m1"},
        {"qsThreadInfo", "l"},
        {"qC", "QC1"},
        {"qAttached", "1"},
        {"T1", "OK"},
        {"T2", "E01"},
        {"vCont?", "vCont;c;C;s;S"},
        {"qXfer:features:read:other.xml:0,100", "E01"},
        {"qXfer:features:read:target.xml:100000,100", "l"},
        {"m0,zz", "E01"},
        {"qRcmd,68656c70", "O[0-9a-f]+"},  // monitor help: output first...
        {"", "OK"},                        // ...then its OK (no request sent)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        std::string reply = *c.request ? client->ask(c.request) : client->read_packet().value_or("<none>");
        EXPECT_TRUE(std::regex_match(reply, std::regex(c.reply))) << "reply: " << reply;
    }
}

TEST_F(ServerTest, TargetDescriptionReadsInChunksAndNamesBothFeatures) {
    std::string xml;
    for (int i = 0; i < 100; ++i) {
        char request[64];
        // The next offset is the length received so far. A chunk asks for 0x40 bytes, so a reply
        // has at most 0x41 with its leading m (more follows) or l (last).
        std::snprintf(request, sizeof request, "qXfer:features:read:target.xml:%zx,40", xml.size());
        std::string r = client->ask(request);
        ASSERT_FALSE(r.empty());
        ASSERT_TRUE(r[0] == 'm' || r[0] == 'l') << r;
        EXPECT_LE(r.size(), 0x41u);
        xml += r.substr(1);
        if (r[0] == 'l') break;
    }
    EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.m-profile\">"), std::string::npos);
    EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.m-system\">"), std::string::npos);
    EXPECT_NE(xml.find("<reg name=\"xpsr\" bitsize=\"32\" regnum=\"25\"/>"), std::string::npos);
    for (const char* r : {"msp", "psp", "primask", "basepri", "faultmask", "control"})
        EXPECT_NE(xml.find(std::string("name=\"") + r + "\""), std::string::npos) << r;
    // The closing tag and its newline are 10 characters, so this shows that the last chunk was not
    // cut short.
    EXPECT_EQ(xml.substr(xml.size() - 10), "</target>\n");
}

TEST_F(ServerTest, RegistersReadAndWriteByGdbNumber) {
    target.regs[0] = 0x11223344;
    std::string g = client->ask("g");
    // The reply holds 23 registers of 8 digits: r0 to r12, sp, lr and pc in places 0 to 15, then
    // the seven special ones. From there on place and number differ, xpsr being in place 16 but
    // numbered 25.
    ASSERT_EQ(g.size(), 23u * 8);
    EXPECT_EQ(g.substr(0, 8), "44332211");
    EXPECT_EQ(g.substr(15 * 8, 8), "00010000");  // pc
    EXPECT_EQ(g.substr(16 * 8, 8), "00000001");  // xpsr, number 25
    EXPECT_EQ(g.substr(19 * 8, 8), "01000000");  // primask, number 28

    EXPECT_EQ(client->ask("P1c=00000000"), "OK");
    EXPECT_EQ(client->ask("p1c"), "00000000");
    EXPECT_EQ(target.regs[reg::primask], 0u);
    EXPECT_EQ(client->ask("p10"), "E02");  // 16: an FPA register, not here
    // 0x20 is 32, one past the last register number the target's array has room for.
    EXPECT_EQ(client->ask("P20=00000000"), "E02");

    std::string all;
    // Each register gets a value of its own, so one stored in the wrong place would show; control,
    // in place 22, must receive 0x1016.
    for (unsigned i = 0; i < 23; ++i) all += reg_hex(0x1000 + i);
    EXPECT_EQ(client->ask("G" + all), "OK");
    EXPECT_EQ(target.regs[reg::control], 0x1000u + 22);
    EXPECT_EQ(client->ask("g"), all);
}

TEST_F(ServerTest, MemoryReadWriteAndRefusal) {
    EXPECT_EQ(client->ask("M20000010,4:deadbeef"), "OK");
    EXPECT_EQ(client->ask("m20000010,4"), "deadbeef");
    // In binary data } marks an escape, and the byte after it is XORed with 0x20: } 0x03 gives
    // 0x23 (#) and } ] gives 0x7D (}). Five bytes on the wire thus make the three that the length
    // announces.
    EXPECT_EQ(client->ask("X20000020,3:}\x03}]z"), "OK");
    EXPECT_EQ(client->ask("m20000020,3"), "237d7a");
    EXPECT_EQ(client->ask("X20000000,0:"), "OK");
    EXPECT_EQ(client->ask("m0,4"), "00010203");

    // E03 passes on the target's refusal. The E01 rows must be turned down by the server itself,
    // because the fake would refuse those ranges in the same way as the unmapped ones.
    struct Case {
        const char* request;
        const char* reply;
    } refused[] = {
        {"m10000000,4", "E03"},     // unmapped
        {"m1ffffffe,4", "E03"},     // runs into RAM from below
        {"m20001ffe,4", "E03"},     // runs off the end of RAM
        {"M30000000,1:00", "E03"},  // unmapped write
        {"mfffffffe,0", "E01"},     // nothing to read
        {"Mffffffff,2:0000", "E01"},  // wraps past the top
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(client->ask(c.request), c.reply);
    }
}

TEST_F(ServerTest, LongReadsAreCapped) {
    // The length is cut before the range is judged: uncut, the request would run far beyond the 8
    // KB of RAM and be refused. The reply has two digits per byte.
    std::string r = client->ask("m20000000,ffffffff");
    EXPECT_EQ(r.size(), 2 * kMaxMemoryRead);
}

TEST_F(ServerTest, BreakpointStopsContinueAndStepIgnoresIt) {
    EXPECT_EQ(client->ask("qSupported:swbreak+;hwbreak+").substr(0, 10), "PacketSize");
    EXPECT_EQ(client->ask("Z0,140,2"), "OK");
    EXPECT_EQ(client->ask("c"), "T05swbreak:;0d:80190020;0f:40010000;thread:1;");
    EXPECT_EQ(client->ask("s"), "T050d:80190020;0f:42010000;thread:1;");
    EXPECT_EQ(client->ask("z0,140,2"), "OK");
    EXPECT_EQ(client->ask("Z1,120,2"), "OK");
    // The program is at 0x142 by now, so it reaches 0x120 only by running to the end of flash and
    // starting again at 0x100.
    EXPECT_EQ(client->ask("vCont;c"), "T05hwbreak:;0d:80190020;0f:20010000;thread:1;");
    EXPECT_EQ(client->ask("Z1,180,2"), "OK");
    EXPECT_EQ(client->ask("Z1,1c0,2"), "E03");  // the fake has two comparators
    // The address after c sets pc first. Without it the run would start at 0x120, pass over the
    // breakpoint there and stop at 0x180 instead.
    EXPECT_EQ(client->ask("c100"), "T05hwbreak:;0d:80190020;0f:20010000;thread:1;");
}

TEST_F(ServerTest, WatchpointReportsAddressAndKind) {
    EXPECT_EQ(client->ask("Z4,20000100,4"), "OK");
    // Reported at the storing instruction, before the store: gdb steps it itself.
    EXPECT_EQ(client->ask("c"), "T05awatch:20000100;0d:80190020;0f:00030000;thread:1;");
    EXPECT_EQ(target.ram[fake::kStoreAddr - fake::kRamBase], 0);
    EXPECT_EQ(client->ask("z4,20000100,4"), "OK");
    // This watch starts two bytes below the stored address, yet the stop below must name 20000100,
    // the address accessed, and not the start of the watch.
    EXPECT_EQ(client->ask("Z2,200000fe,4"), "OK");
    // The step lets the pending store happen and moves to 0x302; the continue after it needs a
    // full lap to come back to 0x300.
    EXPECT_EQ(client->ask("s"), "T050d:80190020;0f:02030000;thread:1;");
    EXPECT_EQ(client->ask("c"), "T05watch:20000100;0d:80190020;0f:00030000;thread:1;");
}

TEST_F(ServerTest, CtrlCStopsARunningTarget) {
    // ask() would wait for a reply that comes only when the target stops, so the packet is sent
    // raw and just its ack is read.
    client->send_raw(frame("c"));
    ASSERT_EQ(client->read_byte(), '+');
    wait_running();
    auto sent = std::chrono::steady_clock::now();
    // Ctrl-C is a bare byte outside any packet and gets no ack; the stop reply with signal 2
    // (SIGINT) is its answer.
    client->send_raw("\x03");
    auto reply = client->read_packet();
    ASSERT_TRUE(reply) << "no stop reply after Ctrl-C";
    EXPECT_EQ(reply->substr(0, 3), "T02");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
    EXPECT_FALSE(target.running);
    // The session goes on, and the next continue is not stopped by the old request.
    EXPECT_EQ(client->ask("Z0,200,2"), "OK");
    // A halt request left over from the Ctrl-C would end this run with T02 before it got to the
    // breakpoint at 0x200.
    EXPECT_EQ(client->ask("c").substr(0, 3), "T05");
}

TEST_F(ServerTest, ExitIsReportedOnce) {
    target.exit_pc = 0x180;
    target.exit_code = 3;
    // The status is two hex digits. It stays the answer to ?, while another continue is refused
    // because the program has ended.
    EXPECT_EQ(client->ask("c"), "W03");
    EXPECT_EQ(client->ask("?"), "W03");
    EXPECT_EQ(client->ask("c"), "E01");
}

TEST_F(ServerTest, BadChecksumIsNakedAndTheResentPacketServed) {
    // The checksum of "g" is its character code, 67, so 00 is wrong and the packet must be
    // answered with - alone.
    client->send_raw("$g#00");
    EXPECT_EQ(client->read_byte(), '-');
    EXPECT_EQ(client->ask("qC"), "QC1");
}

TEST_F(ServerTest, NakMakesTheServerResendItsReply) {
    client->send_raw(frame("qC"));
    ASSERT_EQ(client->read_byte(), '+');
    std::string first;
    // The reply is read by hand because read_packet() would acknowledge it. A time-out counts as #
    // here, so the loop ends even if nothing comes.
    for (char c = 0; c != '#';) first += c = client->read_byte().value_or('#');
    client->read_byte();
    client->read_byte();
    client->send_raw("-");
    EXPECT_EQ(client->read_packet(), "QC1");
}

TEST_F(ServerTest, RepeatedPointsReachTheTargetOnceAndTheCapHolds) {
    // A breakpoint is known by kind and address, whatever its length, while a watchpoint's length
    // is part of what it is. That is why the third row leaves two watches in the target and has to
    // remove both.
    struct Case {
        const char* insert;
        const char* insert_other_length;  // the same breakpoint; for a watchpoint another one
        const char* remove;
        std::size_t sw, hw, watches;      // in the target while inserted
    };
    const Case cases[] = {
        {.insert = "Z0,140,2", .insert_other_length = "Z0,140,4", .remove = "z0,140,2", .sw = 1, .hw = 0, .watches = 0},
        {.insert = "Z1,150,2", .insert_other_length = "Z1,150,4", .remove = "z1,150,4", .sw = 0, .hw = 1, .watches = 0},
        {.insert = "Z2,20000010,4", .insert_other_length = "Z2,20000010,2", .remove = "z2,20000010,4", .sw = 0, .hw = 0,
         .watches = 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.insert);
        target.point_sets = 0;
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(client->ask(c.insert), "OK");
        EXPECT_EQ(client->ask(c.insert_other_length), "OK");
        // Of 1001 insertions the target sees one for a breakpoint and two for a watchpoint, one
        // for each length.
        EXPECT_EQ(target.point_sets, c.watches ? 2 : 1);
        EXPECT_EQ(std::tuple(target.sw.size(), target.hw.size(), target.watches.size()),
                  std::tuple(c.sw, c.hw, c.watches));
        // One removal undoes a thousand insertions: repeats are not counted.
        EXPECT_EQ(client->ask(c.remove), "OK");
        if (c.watches) {
            EXPECT_EQ(client->ask("z2,20000010,2"), "OK");
        }
        EXPECT_TRUE(target.sw.empty() && target.hw.empty() && target.watches.empty());
    }
    // 256 different points at most, however the packets repeat.
    for (unsigned i = 0; i < 256; ++i) {
        // The decimal digits are read as hex, so the addresses are unevenly spaced (20000008 is
        // followed by 20000012), but different numbers still give different addresses.
        const std::string z = "Z2," + std::to_string(20000000 + 4 * i) + ",4";  // hex digits only
        ASSERT_EQ(client->ask(z), "OK");
        ASSERT_EQ(client->ask(z), "OK");
    }
    // The table was empty before the loop, so this is point number 257 and is refused without
    // reaching the target.
    EXPECT_EQ(client->ask("Z2,30000000,4"), "E04");
    EXPECT_EQ(target.watches.size(), 256u);
}

TEST_F(ServerTest, AFloodOfNaksGetsAFewResendsOnly) {
    EXPECT_EQ(client->ask("qC"), "QC1");
    client->send_raw(std::string(100'000, '-'));
    std::string back;
    while (auto c = client->read_byte(300)) back += *c;
    std::size_t resends = 0;
    for (std::size_t at = back.find("$QC1#"); at != std::string::npos; at = back.find("$QC1#", at + 1)) ++resends;
    EXPECT_GE(resends, 1u) << "a '-' still gets the reply again";
    EXPECT_LE(resends, 8u);
    // The bytes must be whole copies of the reply and nothing else, with no acks or errors in
    // between.
    EXPECT_EQ(back.size(), resends * frame("QC1").size());
    EXPECT_EQ(client->ask("qC"), "QC1") << "the session goes on";
}

TEST_F(ServerTest, OverlongPacketGetsAnErrorAndTheSessionGoesOn) {
    // The digits alone are twice the packet size of 0x1000 bytes announced in qSupported. ask()
    // also shows that the oversized packet is acknowledged before its error comes.
    EXPECT_EQ(client->ask("M20000000,1000:" + std::string(2 * 4096, '0')), "E01");
    EXPECT_EQ(client->ask("qC"), "QC1");
}

TEST_F(ServerTest, GarbageAndMalformedPacketsDoNotEndTheSession) {
    // No $ starts a packet here, so these bytes, the Ctrl-C to a halted target included, must draw
    // no answer at all; a stray one would be taken for the ack of the first request below.
    client->send_raw(std::string("\x01\xff garbage #12 ") + "\x03");
    for (const char* p : {"m", "Z0", "G0", "P1=", "X0,2:}", "qRcmd,z", "vCont;"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(client->ask(p), "E01");
    }
    EXPECT_EQ(client->ask("qC"), "QC1");
}

TEST_F(ServerTest, NoAckModeStopsAcks) {
    EXPECT_EQ(client->ask("QStartNoAckMode"), "OK");
    // The switch comes after the OK, which is itself still acknowledged: the mode starts with the
    // packets that follow.
    client->no_ack = true;
    client->send_raw(frame("qC"));
    EXPECT_EQ(client->read_byte(), '$');  // the reply, not a '+'
    client->send_raw("$qC#00");           // checksums are not checked any more
    // The rest of the first reply is still unread. read_packet() skips to the next $, so what it
    // returns belongs to the packet with the wrong checksum.
    EXPECT_EQ(client->read_packet().value_or(""), "QC1");
}

TEST_F(ServerTest, MonitorCommandsOfTheServerAndOfTheTarget) {
    struct Case {
        const char* command;
        // A dot does not match a newline in these expressions, so the help text's other lines need
        // the repeated group.
        const char* said;  // a regular expression over gdb's console text
    } cases[] = {
        {"reset halt", "target reset and halted \\(gdb shows the new registers after .*\n"},
        {"halt", "target halted\n"},
        {"help", "monitor commands:\n(.*\n)*  echo TEXT           says TEXT\n"},
        {"echo hello there", "hello there\n"},
        {"fly", "unknown monitor command: fly \\(monitor help lists them\\)\n"},
    };
    target.regs[reg::pc] = 0x500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const std::string reply = client->ask("qRcmd," + to_hex(std::string_view(c.command)));
        ASSERT_EQ(reply.substr(0, 1), "O");
        std::string text;
        // The text follows the leading O as two hex digits per character.
        for (std::size_t i = 1; i + 1 < reply.size(); i += 2) text += char(std::stoi(reply.substr(i, 2), nullptr, 16));
        EXPECT_TRUE(std::regex_match(text, std::regex(c.said))) << text;
        EXPECT_EQ(client->read_packet(), "OK");
    }
    EXPECT_EQ(target.resets, 1);
    EXPECT_EQ(target.regs[reg::pc], 0x100u);
}

TEST_F(ServerTest, TheEndOfTheRunIsToldThenTheSessionEnds) {
    target.exit_pc = 0x180;
    target.end_message = "the time limit passed: the run ends";
    // The target's message has no newline; the server adds it, so that the line ends properly on
    // gdb's console.
    EXPECT_EQ(client->ask("c"), "O" + to_hex(std::string_view("the time limit passed: the run ends\n")));
    EXPECT_EQ(client->read_packet(), "W00");
    // No request is sent for this: because the target asked for it, the session ends right after
    // the exit status.
    EXPECT_EQ(session_end(), SessionEnd::Ended);
}

TEST_F(ServerTest, SecondClientIsTurnedAway) {
    // The refusal is sent unasked, so the second client reads without having sent anything, and
    // the first session must not notice.
    RspClient second(server->port());
    EXPECT_EQ(second.read_packet(), "E01") << "it is told, then the connection is closed";
    EXPECT_TRUE(second.closed_by_server());
    EXPECT_EQ(client->ask("qC"), "QC1");
}

TEST_F(ServerTest, KillEndsTheSession) {
    // A kill is acknowledged but has no reply, so ask() would only run into its time-out.
    client->send_raw(frame("k"));
    EXPECT_EQ(client->read_byte(), '+');
    EXPECT_EQ(session_end(), SessionEnd::Killed);
    EXPECT_EQ(target.kills, 1);
    EXPECT_TRUE(client->closed_by_server());
}

TEST_F(ServerTest, DetachClearsEveryPointFirst) {
    EXPECT_EQ(client->ask("Z0,140,2"), "OK");
    EXPECT_EQ(client->ask("Z1,150,2"), "OK");
    // One point of each sort is left in place, a software and a hardware breakpoint and a watch,
    // for the detach to clear.
    EXPECT_EQ(client->ask("Z3,20000000,4"), "OK");
    EXPECT_EQ(client->ask("D"), "OK");
    EXPECT_EQ(session_end(), SessionEnd::Detached);
    EXPECT_EQ(target.detaches, 1);
    EXPECT_TRUE(target.sw.empty());
    EXPECT_TRUE(target.hw.empty());
    EXPECT_TRUE(target.watches.empty());
}

TEST_F(ServerTest, ClientHangingUpWhileRunningStopsTheTarget) {
    EXPECT_EQ(client->ask("Z0,140,2"), "OK");
    EXPECT_EQ(client->ask("z0,140,2"), "OK");
    // The program stores at 0x20000100 only, so this watch is never hit and the run goes on until
    // the client hangs up.
    EXPECT_EQ(client->ask("Z2,20000200,4"), "OK");
    client->send_raw(frame("c"));
    ASSERT_EQ(client->read_byte(), '+');
    wait_running();
    client->close();
    EXPECT_EQ(session_end(), SessionEnd::Disconnected);
    EXPECT_FALSE(target.running);
    // A lost connection is treated like a detach: the points are cleared and the target is told
    // once.
    EXPECT_EQ(target.detaches, 1);
    EXPECT_TRUE(target.watches.empty());
}

TEST_F(ServerTest, StopEndsASessionWhileTheTargetRuns) {
    client->send_raw(frame("c"));
    ASSERT_EQ(client->read_byte(), '+');
    wait_running();
    // stop() is called from the test's thread while the session thread is inside resume(), so the
    // run must end through the halt request and well before the fake's own 20 seconds.
    server->stop();
    EXPECT_EQ(session_end(), SessionEnd::Stopped);
    EXPECT_FALSE(target.running);
}

TEST(Server, ServesTheNextClientAfterOneLeaves) {
    FakeTarget target;
    Server server(target);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        auto end = std::async(std::launch::async, [&] { return server.serve_one(); });
        {
            // The client lives in a block of its own, so its destructor hangs up before the wait;
            // otherwise the session would still be open and the wait would run out.
            RspClient c(server.port());
            EXPECT_EQ(c.ask("qC"), "QC1");
        }
        ASSERT_EQ(end.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(end.get(), SessionEnd::Disconnected);
    }
}

TEST(Server, BusyPortIsAClearError) {
    FakeTarget target;
    Server first(target);
    try {
        Server second(target, {.port = first.port()});
        FAIL() << "two servers on one port";
    } catch (const std::system_error& e) {
        // The message has to name the address and port, since those are what a user needs to find
        // the other server.
        EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(first.port())), std::string::npos) << e.what();
    }
}

}  // namespace
