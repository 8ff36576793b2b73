#include "atomic_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim::output {
namespace {

std::string errno_text() { return std::strerror(errno); }

// The permissions a plain new file would get (mkstemp makes 0600).
mode_t new_file_mode() {
    static const mode_t mode = [] {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return mode_t(0666 & ~mask);
    }();
    return mode;
}

}  // namespace

AtomicFile::AtomicFile(std::string path) : path_(std::move(path)) {
    if (path_.empty()) throw Error("(empty name)", "no output file name");
    const std::size_t slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    if (base.empty()) throw Error(path_, "is a folder name, not a file name");
    temp_ = dir + "." + base + ".tmp-XXXXXX";
    const int fd = ::mkstemp(temp_.data());
    if (fd < 0) {
        const std::string why = errno_text();
        temp_.clear();
        throw Error(path_, "cannot create: " + why);
    }
    ::fchmod(fd, new_file_mode());
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
        ::close(fd);
        fail("cannot open");
    }
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::fail(const std::string& what) {
    const std::string why = errno_text();
    discard();
    throw Error(path_, what + ": " + why);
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
    if (std::fflush(file_) != 0 || std::ferror(file_)) fail("cannot write");
    const int rc = std::fclose(file_);
    file_ = nullptr;
    if (rc != 0) fail("cannot write");
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) fail("cannot rename into place");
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
