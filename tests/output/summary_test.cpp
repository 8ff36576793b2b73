// The run summary: canonical text whatever the order it was filled in.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include <gtest/gtest.h>

#include "sim/output/summary.h"

namespace {

using sim::output::Summary;

// Builds one fixed summary with its fields set in forward or reverse order, so that the tests can
// compare the texts. The steps capture s by reference and all run before it is returned. The two
// i2c entries are appended afterwards in a fixed order, because the order of array elements is
// part of the result.
Summary filled(bool reverse) {
    Summary s;
    auto steps = std::vector<std::function<void()>>{
        [&] { s.set("stop_reason", "frames"); },
        [&] { s.set("cycles", 123456789u); },
        [&] { s.set("zeta_extra", true); },
        [&] { s.set("camera.mode", "timed"); },
        [&] { s.set("camera.bytes_per_clock", 2); },
        [&] { s.set("pc", Summary::hex32(0x1a4)); },
        [&] { s.set("sim_time_s", 0.0123); },
        [&] { s.set("alpha_extra", nullptr); },
        [&] { s.set("frames", 3); },
    };
    if (reverse) std::reverse(steps.begin(), steps.end());
    for (auto& f : steps) f();
    // The first append creates the array and the second extends it. nlohmann::json turns a braced
    // list of pairs that each start with a string into an object, while {2, 192} stays an array.
    s.append("i2c", {{"address", "0x3c"}, {"bytes", {2, 192}}, {"ack", true}});
    s.append("i2c", {{"address", "0x3c"}, {"bytes", {3, 34}}, {"ack", true}});
    return s;
}

TEST(Summary, CanonicalTextIndependentOfFillOrder) {
    const std::string a = filled(false).text(), b = filled(true).text();
    EXPECT_EQ(a, b);
    // Well-known fields come first in a fixed order that follows neither filling order; the two
    // extra keys come last, sorted by name. Keys inside nested objects are sorted too, so "ack"
    // precedes "address" although it was given last.
    EXPECT_EQ(a,
              "{\n"
              "  \"stop_reason\": \"frames\",\n"
              "  \"frames\": 3,\n"
              "  \"cycles\": 123456789,\n"
              "  \"sim_time_s\": 0.0123,\n"
              "  \"pc\": \"0x000001a4\",\n"
              "  \"i2c\": [\n"
              "    {\n"
              "      \"ack\": true,\n"
              "      \"address\": \"0x3c\",\n"
              "      \"bytes\": [\n        2,\n        192\n      ]\n"
              "    },\n"
              "    {\n"
              "      \"ack\": true,\n"
              "      \"address\": \"0x3c\",\n"
              "      \"bytes\": [\n        3,\n        34\n      ]\n"
              "    }\n"
              "  ],\n"
              "  \"camera\": {\n"
              "    \"bytes_per_clock\": 2,\n"
              "    \"mode\": \"timed\"\n"
              "  },\n"
              "  \"alpha_extra\": null,\n"
              "  \"zeta_extra\": true\n"
              "}\n");
}

TEST(Summary, DottedKeysAndMistakes) {
    Summary s;
    // set returns the summary, so calls can be chained. A dot in the key steps into a nested
    // object, which is created when needed.
    s.set("fidelity.bytes_missed", 0).set("fidelity.per_line", nlohmann::json::array());
    EXPECT_EQ(s.get("fidelity.bytes_missed"), 0);
    // Reading a path that does not exist gives null and does not throw, even when several of its
    // parts are absent.
    EXPECT_TRUE(s.get("fidelity.nothing").is_null());
    EXPECT_TRUE(s.get("nothing.at.all").is_null());
    s.set("frames", 2);
    EXPECT_THROW(s.set("frames.count", 1), std::invalid_argument);  // 2 is not an object
    EXPECT_THROW(s.append("frames", 1), std::invalid_argument);
    // An empty part between two dots is refused.
    EXPECT_THROW(s.set("a..b", 1), std::invalid_argument);
    // The refused calls above must leave the earlier value as it was.
    EXPECT_EQ(s.get("frames"), 2);
}

// Names are bytes: a byte outside valid UTF-8 becomes \xhh, wherever it
// sits (a value, an array, a nested object's key); valid UTF-8, four-byte
// forms included, stays as it is.
TEST(Summary, BytesThatAreNotUtf8AreWrittenEscaped) {
    struct Case {
        std::string bytes, written;
    };
    // When adding a case, note that a C++ \x escape takes in every hex digit after it, so the next
    // character must not be one.
    const Case cases[] = {
        {"fw\xff.elf", "fw\\xff.elf"},
        {"\xc0\x80", "\\xc0\\x80"},                  // an overlong NUL
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
        {"a\xe2\x82", "a\\xe2\\x82"},                // cut short at the end
        {"caf\xc3\xa9 \xf0\x9f\x93\xb7", "caf\xc3\xa9 \xf0\x9f\x93\xb7"},  // valid: as it stands
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        Summary s;
        // Puts the same bytes in four places: a plain value, an array element, a nested key and a
        // value below that key.
        s.set("firmware", c.bytes).append("outputs", c.bytes).set("camera", {{c.bytes, {{"name", c.bytes}}}});
        const nlohmann::json& j = s.json();
        EXPECT_EQ(j["firmware"], c.written);
        EXPECT_EQ(j["outputs"][0], c.written);
        // ASSERT, because operator[] on a const json must not be given a missing key, and the next
        // line does that lookup.
        ASSERT_TRUE(j["camera"].contains(c.written));
        EXPECT_EQ(j["camera"][c.written]["name"], c.written);
        // The parser rejects invalid UTF-8, so this also shows that the written text holds none.
        EXPECT_EQ(nlohmann::json::parse(s.text()), j) << "the text reads back as the value";
    }
}

TEST(Summary, WritesTheTextAtomically) {
    const std::string dir = ::testing::TempDir() + "/summary-test-" + std::to_string(::getpid());
    // Clears leftovers of an earlier run with the same process number, which would upset the count
    // of entries below.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const Summary s = filled(false);
    s.write(dir + "/run.json");
    std::ifstream in(dir + "/run.json", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), s.text());
    // The empty braces become the end iterator. One entry means run.json is there and no temporary
    // file is beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    EXPECT_THROW(s.write(dir + "/missing/run.json"), sim::output::Error);
    std::filesystem::remove_all(dir);
}

}  // namespace
