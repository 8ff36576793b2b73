// The capture's conversion, in plain C: kRounds lines, each a xorshift fill
// of a 256-byte line of camera samples (two bytes a pixel, 5:6:5), then 128
// gray levels from red + green + blue (shifts and masks), doubled, clamped
// at 127 and divided by 8, packed two to a byte into a 64-byte line with
// byte stores, in nested loops. A checksum of the packed lines is chained
// into bench_result; the exit status is its low byte.
#include "image.h"

namespace {
constexpr unsigned kSamples = 256;
constexpr unsigned kRounds = 20000;
}  // namespace

unsigned char line[kSamples];
unsigned char packed[kSamples / 4];
extern "C" volatile uint32_t bench_result;
volatile uint32_t bench_result;

unsigned Run() {
    uint32_t x = 88172645u, check = 0;
    for (unsigned round = 0; round < kRounds; ++round) {
        for (unsigned i = 0; i < kSamples; i += 4) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            line[i] = (unsigned char)x;
            line[i + 1] = (unsigned char)(x >> 8);
            line[i + 2] = (unsigned char)(x >> 16);
            line[i + 3] = (unsigned char)(x >> 24);
        }
        for (unsigned byte = 0; byte < kSamples / 4; ++byte) {
            unsigned out = 0;
            for (unsigned half = 0; half < 2; ++half) {
                const unsigned hi = line[4 * byte + 2 * half], lo = line[4 * byte + 2 * half + 1];
                const unsigned red = hi >> 3, green = (hi & 0x07) + (lo >> 5), blue = lo & 0x1F;
                unsigned temp = (red + green + blue) * 2;
                if (temp > 127) temp = 127;
                out = out << 4 | temp >> 3;
            }
            packed[byte] = (unsigned char)out;
        }
        for (unsigned i = 0; i < kSamples / 4; ++i) check = (check << 3 | check >> 29) ^ packed[i];
    }
    bench_result = check;
    return check & 0xFF;
}
