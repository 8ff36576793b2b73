// A table-driven state machine: a tokenizer over a generated 1 KB stream of
// text-like bytes (letters, digits, spaces, punctuation). Each byte is mapped
// to a character class by a 256-entry table, the next state comes from a
// state x class table, and the transitions that end a token count it by
// kind. kRounds streams; the counts are chained into bench_result; the exit
// status is its low byte.
#include "image.h"

namespace {
constexpr unsigned kBytes = 1024;
constexpr unsigned kRounds = 3000;

enum Class : unsigned char { kSpace, kLetter, kDigit, kPunct, kClasses };
enum State : unsigned char { kIdle, kWord, kNumber, kMark, kStates };

// next[state][class]
constexpr unsigned char kNext[kStates][kClasses] = {
    {kIdle, kWord, kNumber, kMark},
    {kIdle, kWord, kWord, kMark},
    {kIdle, kWord, kNumber, kMark},
    {kIdle, kWord, kNumber, kMark},
};
// A token of kind `state` ends when leaving it for another state.
constexpr unsigned char kEmits[kStates][kClasses] = {
    {0, 0, 0, 0},
    {1, 0, 0, 1},
    {1, 1, 0, 1},
    {1, 1, 1, 1},
};
}  // namespace

unsigned char text[kBytes];
unsigned char char_class[256];
extern "C" volatile uint32_t bench_result;
volatile uint32_t bench_result;

unsigned Run() {
    for (unsigned i = 0; i < 256; ++i) {
        unsigned char k = kPunct;
        if (i == ' ' || i == '\n' || i == '\t') k = kSpace;
        else if ((i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z')) k = kLetter;
        else if (i >= '0' && i <= '9') k = kDigit;
        char_class[i] = k;
    }
    static const char kAlphabet[] = "etaoin shrdlu cmfwyp 0123456789 ,.;:!? ";
    uint32_t seed = 99, check = 0;
    for (unsigned round = 0; round < kRounds; ++round) {
        for (unsigned i = 0; i < kBytes; ++i) {
            seed = seed * 1664525u + 1013904223u;
            text[i] = (unsigned char)kAlphabet[(seed >> 24) % (sizeof kAlphabet - 1)];
        }
        uint32_t counts[kStates] = {};
        unsigned state = kIdle;
        for (unsigned i = 0; i < kBytes; ++i) {
            const unsigned k = char_class[text[i]];
            counts[state] += kEmits[state][k];
            state = kNext[state][k];
        }
        check = check * 33u + counts[kWord] * 7u + counts[kNumber] * 3u + counts[kMark];
    }
    bench_result = check;
    return check & 0xFF;
}
