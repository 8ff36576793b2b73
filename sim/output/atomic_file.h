// Output files that respect what the name already stands for.
//
// What an AtomicFile does depends on what the path names when it is opened:
//  - nothing yet, or a regular file: the bytes go to a temporary file in the
//    same folder (a short name, so that a valid name never becomes too long,
//    and the final rename stays on one file system), renamed over the
//    destination on commit(). Destroyed without commit(), or after any
//    error, it removes the temporary file and leaves the destination as it
//    was. A file that is replaced keeps its permission bits.
//  - a regular file that is read-only (no write bit at all, or not
//    writable by this user): refused, never replaced.
//  - a symbolic link: followed, and the rules apply to what it points to,
//    so the link stays a link (a dangling link gets its target created).
//  - a device, a FIFO or a terminal: opened and written in place (nothing
//    is replaced); a write error there (a full device) is a WriteError.
//  - "-": standard output, written in place.
//  - a folder or a socket: refused.
// Errors name the path and the reason. WriteError is the failure of a
// write or of the final rename (the system's fault, not the user's input);
// every other Error is a name that cannot be used.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "sim/common/file_error.h"

namespace sim::output {

class Error : public FileError {
public:
    using FileError::FileError;
};

// Writing failed part-way (no space, an I/O error): exit status 1, not 2.
class WriteError : public Error {
public:
    using Error::Error;
};

// What a name stands for, as an AtomicFile would treat it. Throws Error for
// a name that cannot be written (a folder, a read-only file, a missing
// folder, too many links). Creates nothing.
enum class OutputKind { Replace, InPlace, StandardOutput };
struct OutputTarget {
    OutputKind kind;
    std::string path;  // after following links ("-" for standard output)
};
OutputTarget resolve_output(const std::string& path);

class AtomicFile {
public:
    explicit AtomicFile(std::string path);  // throws Error (e.g. no such folder)
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(std::span<const std::uint8_t> bytes);  // throws WriteError
    void write(std::string_view text);
    void commit();   // flush, close, rename; throws WriteError
    void discard();  // remove the temporary file now

    const std::string& path() const { return path_; }
    const std::string& temp_path() const { return temp_; }  // "" when written in place
    bool in_place() const { return target_.kind != OutputKind::Replace; }
    std::FILE* stream() { return file_; }  // for fprintf-style writers

private:
    [[noreturn]] void fail(const std::string& what);
    std::string path_, temp_;
    OutputTarget target_{OutputKind::Replace, {}};
    mode_t mode_ = 0;  // of the replaced file, or of a new one
    std::FILE* file_ = nullptr;
};

void write_file_atomic(const std::string& path, std::span<const std::uint8_t> bytes);
void write_file_atomic(const std::string& path, std::string_view text);

}  // namespace sim::output
