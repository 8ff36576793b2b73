// gdb-multiarch itself against the server and the fake target: proves that
// gdb 13 accepts the target description and the replies as they are sent.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <string>

#include "fake_target.h"
#include "sim/gdb/server.h"

using namespace sim::gdb;

namespace {

// Drives a real gdb-multiarch through one scripted session against a server in this process and
// checks what gdb printed. The test thread blocks in run_gdb while serve_one runs on a second
// thread, and the two meet on the loopback port the server chose. The script prints values as
// KEY=value lines, which value_of picks out of the mixed output afterwards. The fake target's
// fields are set before the server exists and looked at again after the session's future is ready,
// so the two threads do not use them at the same time.
bool have_gdb() { return std::system("command -v gdb-multiarch >/dev/null 2>&1") == 0; }

// Runs gdb in batch mode on a script; returns its output (stdout and stderr).
std::string run_gdb(const std::string& script) {
    // mkstemp fills in the X's in place, so this must be a writable array.
    char path[] = "/tmp/gdb-client-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    (void)!write(fd, script.data(), script.size());
    close(fd);
    // -nx keeps a user's init file from changing the output, and timeout ends a hung gdb so that
    // the read loop below sees end of file.
    std::string cmd = std::string("timeout 60 gdb-multiarch --batch -nx -x ") + path + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    std::remove(path);
    return out;
}

// Takes the first "key=" anywhere in the output, up to the newline. "SP" would also match inside
// "MSP=" and "PSP=", so the script has to print SP before them.
std::string value_of(const std::string& out, const std::string& key) {
    std::smatch m;
    if (std::regex_search(out, m, std::regex(key + "=([^\\n]*)"))) return m[1];
    return "<missing " + key + ">";
}

TEST(RealGdb, ReadsRegistersMemoryAndStopsAtPoints) {
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed";
    fake::FakeTarget target;
    target.regs[reg::r0] = 0xC0FFEE;
    target.regs[reg::psp] = 0x20001800;
    // Bit 0 alone leaves the main stack selected, so $sp must equal MSP (20001980) and differ from
    // the PSP set above.
    target.regs[reg::control] = 1;
    Server server(target);
    auto end = std::async(std::launch::async, [&] { return server.serve_one(); });
    std::string out = run_gdb(
        "set pagination off\n"
        "set confirm off\n"
        "target remote 127.0.0.1:" + std::to_string(server.port()) + "\n"
        "printf \"R0=%x\\n\", $r0\n"
        "printf \"SP=%x\\n\", $sp\n"
        "printf \"PRIMASK=%d\\n\", $primask\n"
        "printf \"MSP=%x\\n\", $msp\n"
        "printf \"PSP=%x\\n\", $psp\n"
        "printf \"CONTROL=%x\\n\", $control\n"
        "printf \"FLASH=%x\\n\", *(unsigned int*)4\n"
        "set {unsigned int}0x20000010 = 0x12345678\n"
        "printf \"RAM=%x\\n\", *(unsigned int*)0x20000010\n"
        "break *0x140\n"
        "continue\n"
        "printf \"BREAK_PC=%x\\n\", $pc\n"
        "stepi\n"
        "printf \"STEP_PC=%x\\n\", $pc\n"
        "delete\n"
        "watch *(int*)0x20000100\n"
        "continue\n"
        "printf \"WATCH_PC=%x\\n\", $pc\n"
        "delete\n"
        "python\n"
        "import threading, time\n"
        "timer = threading.Timer(0.3, lambda: gdb.post_event(lambda: gdb.execute('interrupt')))\n"
        "timer.start()\n"
        "gdb.execute('continue')\n"
        "timer.cancel()\n"
        "end\n"
        "printf \"AFTER_INTERRUPT=%d\\n\", 1\n"
        "detach\n");
    ASSERT_EQ(end.wait_for(std::chrono::seconds(10)), std::future_status::ready) << out;
    EXPECT_EQ(end.get(), SessionEnd::Detached) << out;
    EXPECT_EQ(value_of(out, "R0"), "c0ffee") << out;
    EXPECT_EQ(value_of(out, "SP"), "20001980");
    EXPECT_EQ(value_of(out, "PRIMASK"), "1");
    EXPECT_EQ(value_of(out, "MSP"), "20001980");
    EXPECT_EQ(value_of(out, "PSP"), "20001800");
    EXPECT_EQ(value_of(out, "CONTROL"), "1");
    // Flash bytes 04 05 06 07 read as a little-endian word give 0x07060504; %x drops the leading
    // zero.
    EXPECT_EQ(value_of(out, "FLASH"), "7060504");
    EXPECT_EQ(value_of(out, "RAM"), "12345678");
    // The low byte of 0x12345678 comes first in memory, so the write arrived in target byte order.
    EXPECT_EQ(target.ram[0x10], 0x78);
    EXPECT_EQ(value_of(out, "BREAK_PC"), "140");
    EXPECT_EQ(value_of(out, "STEP_PC"), "142");
    EXPECT_NE(out.find("Hardware watchpoint 2"), std::string::npos) << out;
    EXPECT_NE(out.find("New value = 1"), std::string::npos) << out;
    // The server stops at 0x300, before the store; gdb then steps over it to see the new value,
    // which leaves pc at 0x302.
    EXPECT_EQ(value_of(out, "WATCH_PC"), "302");
    EXPECT_NE(out.find("SIGINT"), std::string::npos) << out;
    EXPECT_EQ(value_of(out, "AFTER_INTERRUPT"), "1");
    EXPECT_EQ(out.find("Remote failure"), std::string::npos) << out;
    // The one warning expected: gdb was given no ELF file.
    std::string rest = std::regex_replace(out, std::regex("warning: No executable has been specified"), "");
    EXPECT_EQ(rest.find("warning: "), std::string::npos) << out;
    EXPECT_EQ(target.detaches, 1);
}

}  // namespace
