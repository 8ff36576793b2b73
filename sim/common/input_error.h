// A problem with the user's input: a missing or malformed file, a bad
// option. Raised by a run's plan (and the other commands' checks) before
// anything runs or is written; the command line prints the message, one
// line, and exits with status 2.
#pragma once

#include <stdexcept>

namespace sim {

struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace sim
