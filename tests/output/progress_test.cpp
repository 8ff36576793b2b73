// The progress line: its text, and silence when it has no terminal.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sim/output/progress.h"

namespace {

using sim::output::Progress;

// Takes the place of the terminal: Progress draws into fd[1] and the test reads it back from
// fd[0]. A pipe is not a terminal, so nothing is drawn unless force is set. It must outlive the
// Progress using it, whose destructor may still write to erase the line.
struct Pipe {
    int fd[2];
    Pipe() {
        EXPECT_EQ(::pipe(fd), 0);
        ::fcntl(fd[0], F_SETFL, O_NONBLOCK);
    }
    ~Pipe() { ::close(fd[0]), ::close(fd[1]); }
    // The write end stays open, so end of file never comes; the non-blocking read fails on an
    // empty pipe, and that ends the loop.
    std::string drain() {
        std::string s;
        char buf[256];
        for (ssize_t n; (n = ::read(fd[0], buf, sizeof buf)) > 0;) s.append(buf, std::size_t(n));
        return s;
    }
};

TEST(Progress, LineText) {
    EXPECT_EQ(Progress::format(600'000'000, 3, 52.14e6, 0.4149), "sim 1.000000 s  frames 3  52.1 M cycles/s  0.41x real time");
    // 900 ticks are 1.5 us, shown rounded to six decimals.
    EXPECT_EQ(Progress::format(900, 0, 0, 0), "sim 0.000002 s  frames 0  0.0 M cycles/s  0.00x real time");
}

TEST(Progress, SilentWithoutATerminalOrWhenQuiet) {
    Pipe p;
    for (bool quiet : {false, true}) {
        Progress::Options o;
        o.fd = p.fd[1];
        o.quiet = quiet;
        o.force = quiet;  // quiet wins over force
        // A zero interval keeps rate limiting from being the reason for the silence.
        o.interval = std::chrono::milliseconds(0);
        Progress progress(o);
        EXPECT_FALSE(progress.active());
        for (int i = 0; i < 3; ++i) progress.update(i * 1000, i, i * 100);
        progress.finish();
    }
    EXPECT_EQ(p.drain(), "");
}

TEST(Progress, RedrawsInPlaceAndErasesAtTheEnd) {
    Pipe p;
    Progress::Options o;
    o.fd = p.fd[1];
    o.force = true;
    o.interval = std::chrono::milliseconds(0);
    {
        Progress progress(o);
        EXPECT_TRUE(progress.active());
        progress.update(0, 0, 0);  // the start: nothing to show yet
        EXPECT_EQ(p.drain(), "");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        progress.update(6'000'000, 1, 50'000);
        const std::string line = p.drain();
        // 6,000,000 ticks are 0.01 s. The speeds depend on the machine, so only the start is
        // compared.
        EXPECT_EQ(line.rfind("\rsim 0.010000 s  frames 1  ", 0), 0u) << line;
        // Clears what a longer earlier line would leave behind.
        EXPECT_EQ(line.substr(line.size() - 3), "\x1b[K");
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }  // destroyed: the line is erased
    EXPECT_EQ(p.drain(), "\r\x1b[K");
}

}  // namespace
