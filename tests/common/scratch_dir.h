// What the output tests share: a scratch folder of the test's own (empty
// when made, removed with everything in it at the end) and a file read back
// whole as text.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace testutil {

struct ScratchDir {
    // prefix names the test program, name the test: they keep parallel tests apart.
    ScratchDir(const std::string& prefix, const std::string& name)
        : path(::testing::TempDir() + "/" + prefix + "-" + std::to_string(::getpid()) + "-" + name) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string path;
};

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace testutil
