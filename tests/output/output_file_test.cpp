// Output files and what their names already stand for: devices and FIFOs
// written in place (a terminal is a character device like the copies here;
// a copy of a pseudo-terminal's node does not reach it, and its real node
// lives in /dev), links followed, read-only files refused,
// standard output for "-", long names. Device nodes are copies made in a
// scratch folder (the real /dev is never a target), which needs root; the
// read-only cases are checked both by the mode bits (which hold for root
// too) and as an unprivileged user in a forked child.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/scratch_dir.h"
#include "sim/output/atomic_file.h"

namespace {

namespace fs = std::filesystem;
namespace output = sim::output;

// This program's scratch folders.
struct ScratchDir : testutil::ScratchDir {
    explicit ScratchDir(const std::string& name) : testutil::ScratchDir("output-file-test", name) {}
};

using testutil::read_text;

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(dir)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
}

struct stat lstat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Reads what arrives on fd until `want` bytes or a second without any.
std::string drain(int fd, std::size_t want) {
    std::string got;
    char buf[256];
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, std::size_t(n));
    }
    return got;
}

TEST(OutputFile, DevicesAndFifosAreWrittenInPlace) {
    const ScratchDir scratch("nodes");
    const std::string& dir = scratch.path;
    const bool root = ::geteuid() == 0;
    // Each case makes a node, writes to it, and checks what arrived; the
    // node must still be the same node afterwards, with nothing beside it.
    struct Case {
        const char* name;
        bool needs_root;
        std::function<void(const std::string& path)> run;
    };
    const Case cases[] = {
        {"null", true, [](const std::string& p) {
             ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
             output::write_file_atomic(p, std::string_view("swallowed"));
         }},
        {"full", true, [](const std::string& p) {
             ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 7)), 0);
             try {
                 output::write_file_atomic(p, std::string_view("no room for this"));
                 ADD_FAILURE() << "a full device took the bytes";
             } catch (const output::WriteError& e) {
                 EXPECT_EQ(std::string(e.what()), p + ": cannot write: No space left on device");
             }
         }},
        {"fifo", false, [](const std::string& p) {
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
             std::string got;
             std::thread reader([&] { got = read_text(p); });
             output::write_file_atomic(p, std::string_view("through the pipe"));
             reader.join();
             EXPECT_EQ(got, "through the pipe");
         }},
    };
    std::size_t made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root) continue;
        const std::string path = dir + "/" + c.name;
        c.run(path);
        ++made;
        const struct stat st = lstat_of(path);
        EXPECT_FALSE(S_ISREG(st.st_mode)) << "the node was replaced by a file";
        EXPECT_EQ(names_in(dir).size(), made) << "no temporary file beside the node";
    }
    if (!root) GTEST_SKIP() << "device and terminal nodes need root to make; only the FIFO was tried";
}

TEST(OutputFile, LinksAreFollowedAndReadOnlyFilesRefused) {
    const ScratchDir scratch("links");
    const std::string& dir = scratch.path;
    std::ofstream(dir + "/target.json") << "old";
    fs::create_symlink("target.json", dir + "/link.json");
    output::write_file_atomic(dir + "/link.json", std::string_view("through the link"));
    EXPECT_TRUE(fs::is_symlink(dir + "/link.json"));
    EXPECT_EQ(read_text(dir + "/target.json"), "through the link");

    fs::create_directories(dir + "/sub");
    fs::create_symlink("sub/made.json", dir + "/dangling.json");
    output::write_file_atomic(dir + "/dangling.json", std::string_view("made"));
    EXPECT_TRUE(fs::is_symlink(dir + "/dangling.json"));
    EXPECT_EQ(read_text(dir + "/sub/made.json"), "made");

    // Mode 0444: refused even for root, who could write it; left as it was.
    const std::string ro = dir + "/read-only.json";
    std::ofstream(ro) << "keep me";
    ::chmod(ro.c_str(), 0444);
    try {
        output::write_file_atomic(ro, std::string_view("replaced"));
        ADD_FAILURE() << "a read-only file was replaced";
    } catch (const output::WriteError&) {
        ADD_FAILURE() << "refusing a read-only file is not a write failure";
    } catch (const output::Error& e) {
        EXPECT_EQ(std::string(e.what()), ro + ": is read-only; not replaced");
    }
    EXPECT_EQ(read_text(ro), "keep me");
    EXPECT_EQ(lstat_of(ro).st_mode & 07777, 0444u);

    // A replaced file keeps its permission bits (0600 stays private).
    const std::string priv = dir + "/private.json";
    std::ofstream(priv) << "old";
    ::chmod(priv.c_str(), 0600);
    output::write_file_atomic(priv, std::string_view("new"));
    EXPECT_EQ(read_text(priv), "new");
    EXPECT_EQ(lstat_of(priv).st_mode & 07777, 0600u);

    // Folders and a name ending in '/' are refused.
    for (const std::string& bad : {dir + "/sub", dir + "/sub/"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(output::write_file_atomic(bad, std::string_view("x")), output::Error);
    }
    EXPECT_TRUE(fs::is_directory(dir + "/sub"));
}

TEST(OutputFile, AnotherUsersFileInAWritableFolderIsNotReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become an unprivileged user";
    const passwd* nobody = ::getpwnam("nobody");
    const uid_t uid = nobody ? nobody->pw_uid : 65534;
    const gid_t gid = nobody ? nobody->pw_gid : 65534;
    const ScratchDir scratch("other-user");
    const std::string& dir = scratch.path;
    // The folder lets anyone create and rename (so a bare rename would
    // succeed); the file is root's, 0644: nobody may not write it.
    ::chmod(dir.c_str(), 0777);
    const std::string file = dir + "/root.json";
    std::ofstream(file) << "root's";
    ::chmod(file.c_str(), 0644);
    const std::string mine = dir + "/nobody.json";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        int code = 0;
        try {
            output::write_file_atomic(file, std::string_view("nobody's"));
            code = 1;
        } catch (const output::WriteError&) {
            code = 2;
        } catch (const output::Error&) {
        }
        try {
            output::write_file_atomic(mine, std::string_view("a file of my own"));
        } catch (...) {
            code = 4;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: replaced, 2: a write error, 3: could not drop root, 4: own file failed";
    EXPECT_EQ(read_text(file), "root's");
    EXPECT_EQ(lstat_of(file).st_uid, 0u);
    EXPECT_EQ(read_text(mine), "a file of my own");
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"nobody.json", "root.json"}));
}

TEST(OutputFile, LongestValidNameAndStandardOutput) {
    const ScratchDir scratch("names");
    const std::string& dir = scratch.path;
    const std::string longest = dir + "/" + std::string(255 - 5, 'n') + ".json";
    output::write_file_atomic(longest, std::string_view("fits"));
    EXPECT_EQ(read_text(longest), "fits");
    EXPECT_EQ(names_in(dir).size(), 1u);

    // "-": standard output, here a pipe.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int saved = ::dup(STDOUT_FILENO);
    ::fflush(stdout);
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    std::string error;
    try {
        output::write_file_atomic("-", std::string_view("{\"to\": \"stdout\"}\n"));
    } catch (const std::exception& e) {
        error = e.what();
    }
    ::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(pipe_fds[1]);
    EXPECT_EQ(error, "");
    EXPECT_EQ(drain(pipe_fds[0], 17), "{\"to\": \"stdout\"}\n");
    ::close(pipe_fds[0]);
    EXPECT_FALSE(fs::exists("-")) << "no file named '-'";
}

}  // namespace
