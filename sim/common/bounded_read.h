// Reading a user's input file whole, but never more than a stated size:
// a device (/dev/zero), a FIFO or an unrelated huge file costs at most
// `limit` bytes of memory and says so, instead of growing until the
// system runs out. A regular file larger than the limit is refused from
// its size, before anything is read.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "sim/common/file_error.h"

namespace sim {

// "64 MB", "24064 bytes": a limit as people read it.
inline std::string size_text(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MB";
    return std::to_string(bytes) + " bytes";
}

// A file over the limit; size is known for a regular file only.
struct InputTooLarge : FileError {
    InputTooLarge(const std::string& file, const std::string& problem, std::uint64_t size_or_0)
        : FileError(file, problem), size(size_or_0) {}
    std::uint64_t size;  // 0: not known (a device or a pipe)
};

// Throws FileError: "not found", "cannot open: ...", "out of memory", or
// InputTooLarge: "larger than the <limit> <what> may be".
inline std::vector<std::uint8_t> read_bounded(const std::string& path, std::size_t limit, const std::string& what) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw FileError(path, errno == ENOENT ? std::string("not found") : std::string("cannot open: ") + std::strerror(errno));
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, std::fclose);
    const std::string too_large = "larger than the " + size_text(limit) + " " + what + " may be";
    struct stat st {};
    if (::fstat(::fileno(f), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw FileError(path, "cannot read: it is a folder");
        if (S_ISREG(st.st_mode) && std::uint64_t(st.st_size) > limit)
            throw InputTooLarge(path, too_large, std::uint64_t(st.st_size));
    }
    try {
        std::vector<std::uint8_t> bytes;
        if (S_ISREG(st.st_mode)) bytes.reserve(std::size_t(st.st_size) + 1);
        // One byte past the limit tells a file that is too large.
        std::size_t have = 0;
        while (have <= limit) {
            if (bytes.size() == have) bytes.resize(std::min<std::size_t>(limit + 1, std::max<std::size_t>(have * 2, 65536)));
            const std::size_t n = std::fread(bytes.data() + have, 1, bytes.size() - have, f);
            have += n;
            if (n == 0) break;
        }
        if (std::ferror(f)) throw FileError(path, std::string("cannot read: ") + std::strerror(errno));
        if (have > limit) throw InputTooLarge(path, too_large, 0);
        bytes.resize(have);
        return bytes;
    } catch (const std::bad_alloc&) {
        throw FileError(path, "out of memory while reading it");
    }
}

}  // namespace sim
