// The error of a tool that reads or writes a user's file: its message is
// "<file>: <problem>", which the command line prints as it stands.
#pragma once

#include <stdexcept>
#include <string>

namespace sim {

class FileError : public std::runtime_error {
public:
    FileError(const std::string& file, const std::string& problem)
        : std::runtime_error(file + ": " + problem), file_(file), problem_(problem) {}
    const std::string& file() const { return file_; }
    const std::string& problem() const { return problem_; }

private:
    std::string file_, problem_;
};

}  // namespace sim
