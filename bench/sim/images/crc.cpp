// CPU-bound work over SRAM: kRounds times, fill a 4 KB buffer from a
// linear congruential generator and take its table-driven CRC-32 (the
// table built bit by bit first). The CRCs are chained into bench_result;
// the exit status is its low byte, so that an emulator that only reports
// the status can still be checked.
#include "image.h"

namespace {
constexpr unsigned kRounds = 3000;
constexpr unsigned kBufferWords = 1024;
}  // namespace

uint32_t crc_table[256];
uint32_t buffer[kBufferWords];
extern "C" volatile uint32_t bench_result;
volatile uint32_t bench_result;

unsigned Run() {
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
    uint32_t seed = 12345, crc = 0xFFFFFFFFu;
    for (unsigned round = 0; round < kRounds; ++round) {
        for (unsigned w = 0; w < kBufferWords; ++w) {
            seed = seed * 1664525u + 1013904223u;
            buffer[w] = seed;
        }
        const unsigned char* p = reinterpret_cast<const unsigned char*>(buffer);
        for (unsigned i = 0; i < 4 * kBufferWords; ++i) crc = crc_table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    }
    bench_result = crc ^ 0xFFFFFFFFu;
    return bench_result & 0xFF;
}
