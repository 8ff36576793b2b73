// The run summary: one JSON object per run, filled by the command line and
// written atomically. The text is canonical, so the same run gives the same
// bytes: the well-known top-level keys come in a fixed order (kKeyOrder),
// any other key after them in alphabetical order, the keys of nested
// objects in alphabetical order; two-space indent, '\n' at the end. The
// summary holds only what the caller puts in: no time stamp, no host path.
// A string that is not UTF-8 (a name's bytes) is kept with each stray byte
// as \xhh (sim/common/utf8_text.h), so the summary can always be written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "atomic_file.h"  // Error

namespace sim::output {

class Summary {
public:
    // The version of the summary's shape, its "schema" key: summary.schema.json
    // beside this file describes it (and a test holds every summary to it).
    static constexpr int kSchemaVersion = 2;

    // The top-level order of the text.
    static constexpr std::string_view kKeyOrder[] = {
        "schema",    "firmware",  "scene",       "scenario",    "stop_reason", "frames",           "cycles",
        "sim_time_s", "pc",         "primask",     "stack_high_water", "fidelity",
        "i2c",       "pb0_clock",   "camera",      "outputs",
    };

    // Sets a value; a dotted key reaches into nested objects, which are
    // made on the way ("camera.mode", "fidelity.bytes_missed").
    Summary& set(std::string_view key, nlohmann::json value);
    // Appends to the array at key (made if missing), e.g. one I2C transfer.
    Summary& append(std::string_view key, nlohmann::json value);

    // The JSON value at a dotted key, or null.
    nlohmann::json get(std::string_view key) const;
    const nlohmann::json& json() const { return root_; }

    std::string text() const;
    void write(const std::string& path) const;  // atomic; throws Error

    // "0x000001a4", the way addresses go into the summary.
    static std::string hex32(std::uint32_t value);

private:
    nlohmann::json root_ = nlohmann::json::object();
};

}  // namespace sim::output
