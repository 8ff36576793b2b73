// Output files that appear whole or not at all.
//
// An AtomicFile writes to a temporary file in the destination's folder
// (so that the final rename stays on one file system) and renames it over
// the destination on commit(). Destroyed without commit(), or after any
// error, it removes the temporary file and leaves the destination as it was.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sim/common/file_error.h"

namespace sim::output {

class Error : public FileError {
public:
    using FileError::FileError;
};

class AtomicFile {
public:
    explicit AtomicFile(std::string path);  // throws Error (e.g. no such folder)
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(std::span<const std::uint8_t> bytes);
    void write(std::string_view text);
    void commit();   // flush, close, rename; throws Error
    void discard();  // remove the temporary file now

    const std::string& path() const { return path_; }
    const std::string& temp_path() const { return temp_; }
    std::FILE* stream() { return file_; }  // for fprintf-style writers

private:
    void fail(const std::string& what);
    std::string path_, temp_;
    std::FILE* file_ = nullptr;
};

void write_file_atomic(const std::string& path, std::span<const std::uint8_t> bytes);
void write_file_atomic(const std::string& path, std::string_view text);

}  // namespace sim::output
