/*
 * Decides what an output name stands for and writes to it, so that a regular file changes only
 * once its new content is complete. resolve_output() follows links and picks the kind of target;
 * the AtomicFile constructor then opens standard output, the target itself or a temporary file.
 * All three are written through one stdio stream. commit() must come last, because destruction
 * without it discards the temporary file. Every failure after opening goes through one cleanup
 * path before it is thrown.
 */
#include "atomic_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim::output {
namespace {

std::string errno_text(int e = errno) { return std::strerror(e); }

// The permissions a plain new file would get (mkstemp makes 0600).
mode_t new_file_mode() {
    // The umask can only be read by setting it, so it is set to 0 and put back at once, a single
    // time per process. A umask of 022 gives 0644.
    static const mode_t mode = [] {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return mode_t(0666 & ~mask);
    }();
    return mode;
}

// Keeps the slash, so a file name can be appended directly; a bare name gives an empty folder and
// stays relative to the working directory.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Links are followed by hand (not realpath) so that a dangling link still
// names the file to create, relative to the link's own folder.
constexpr int kMaxLinks = 40;

}  // namespace

OutputTarget resolve_output(const std::string& original) {
    if (original.empty()) throw Error("(empty name)", "no output file name");
    if (original == "-") return {OutputKind::StandardOutput, "-"};
    std::string path = original;
    for (int links = 0;; ++links) {
        // Tested in each round, because the target of a link may end in a slash too.
        if (path.back() == '/') throw Error(original, "is a folder name, not a file name");
        struct stat st {};
        // lstat, not stat, so that a link is seen as a link.
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                // A new file: its folder must be there (mkstemp says so later otherwise).
                return {OutputKind::Replace, path};
            }
            throw Error(original, "cannot look at it: " + errno_text());
        }
        if (S_ISLNK(st.st_mode)) {
            // Also ends a cycle of links: 40 are followed, the next one throws.
            if (links == kMaxLinks) throw Error(original, "too many symbolic links");
            // One byte more than the reported length, so a completely filled buffer reveals a
            // target that grew in between. Some file systems report length 0, hence the fallback
            // size.
            std::string target(std::size_t(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
            const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
            if (n <= 0 || std::size_t(n) >= target.size()) throw Error(original, "cannot read the symbolic link");
            target.resize(std::size_t(n));
            // Link "out/latest" with the target "run1.vcd" leads to "out/run1.vcd".
            path = target.front() == '/' ? target : folder_of(path) + target;
            continue;
        }
        if (S_ISDIR(st.st_mode)) throw Error(original, "is a folder, not a file");
        if (S_ISSOCK(st.st_mode)) throw Error(original, "is a socket, not a file");
        if (S_ISREG(st.st_mode)) {
            // The mode bits count even for root, who could write anyway: a
            // file made read-only on purpose stays as it is.
            if ((st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0)
                throw Error(original, "is read-only; not replaced");
            return {OutputKind::Replace, path};
        }
        return {OutputKind::InPlace, path};  // a device, a FIFO, a terminal
    }
}

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)), target_(resolve_output(path_)) {
    if (target_.kind == OutputKind::StandardOutput) {
        // Text already buffered in stdout must come out ahead of what this object writes.
        std::fflush(stdout);
        // A duplicate, so that closing file_ leaves the process's own standard output open.
        const int fd = ::dup(STDOUT_FILENO);
        if (fd < 0 || !(file_ = ::fdopen(fd, "wb"))) {
            if (fd >= 0) ::close(fd);
            throw Error("standard output", "cannot write: " + errno_text());
        }
        path_ = "standard output";
        return;
    }
    if (target_.kind == OutputKind::InPlace) {
        // No O_CREAT: the target was found to exist. O_NOCTTY keeps a terminal from becoming the
        // controlling one.
        const int fd = ::open(target_.path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 || !(file_ = ::fdopen(fd, "wb"))) {
            const std::string why = errno_text();
            if (fd >= 0) ::close(fd);
            throw Error(path_, "cannot open: " + why);
        }
        return;
    }
    struct stat st {};
    mode_ = ::stat(target_.path.c_str(), &st) == 0 ? mode_t(st.st_mode & 07777) : new_file_mode();
    temp_ = folder_of(target_.path) + ".tsm-XXXXXX";
    const int fd = ::mkostemp(temp_.data(), O_CLOEXEC);
    if (fd < 0) {
        const std::string why = errno_text();
        temp_.clear();
        throw Error(path_, "cannot create: " + why);
    }
    ::fchmod(fd, mode_);
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
        ::close(fd);
        // A constructor that throws gets no destructor call, so fail() has to remove the temporary
        // file here.
        fail("cannot open");
    }
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::fail(const std::string& what) {
    // Taken first, since the calls in discard() may change errno.
    const std::string why = errno_text();
    discard();
    throw WriteError(path_, what + ": " + why);
}

void AtomicFile::write(std::span<const std::uint8_t> bytes) {
    if (!file_) throw Error(path_, "write after the file was closed");
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) fail("cannot write");
}

void AtomicFile::write(std::string_view text) {
    write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void AtomicFile::commit() {
    if (!file_) throw Error(path_, "commit after the file was closed");
    // Flushing brings out errors held back by buffering; ferror also catches those of writers that
    // used stream() directly.
    if (std::fflush(file_) != 0 || std::ferror(file_)) fail("cannot write");
    const int rc = std::fclose(file_);
    // The stream is gone even when fclose fails; left set, discard() would close it twice.
    file_ = nullptr;
    if (rc != 0) fail("cannot write");
    if (temp_.empty()) return;  // written in place
    // temp_ is still set here, so a failed rename removes the temporary file; once cleared, the
    // destructor has nothing left to delete.
    if (std::rename(temp_.c_str(), target_.path.c_str()) != 0) fail("cannot rename into place");
    temp_.clear();
}

void AtomicFile::discard() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temp_.empty()) {
        std::remove(temp_.c_str());
        temp_.clear();
    }
}

void write_file_atomic(const std::string& path, std::span<const std::uint8_t> bytes) {
    AtomicFile f(path);
    f.write(bytes);
    f.commit();
}

void write_file_atomic(const std::string& path, std::string_view text) {
    AtomicFile f(path);
    f.write(text);
    f.commit();
}

}  // namespace sim::output
