// A small matrix multiply: C = A x B with 8 x 8 matrices of 32-bit integers
// (multiply-accumulate in the inner loop), kRounds times, B replaced by C
// shifted down each time so the values stay bounded and keep changing. A
// checksum of C is chained into bench_result; the exit status is its low
// byte.
#include "image.h"

namespace {
constexpr unsigned kN = 8;
constexpr unsigned kRounds = 18000;
}  // namespace

int32_t a[kN][kN], b[kN][kN], c[kN][kN];
extern "C" volatile uint32_t bench_result;
volatile uint32_t bench_result;

unsigned Run() {
    uint32_t seed = 7;
    for (unsigned i = 0; i < kN; ++i)
        for (unsigned j = 0; j < kN; ++j) {
            seed = seed * 1103515245u + 12345u;
            a[i][j] = int32_t(seed >> 16) % 17 - 8;
            seed = seed * 1103515245u + 12345u;
            b[i][j] = int32_t(seed >> 16) % 17 - 8;
        }
    uint32_t check = 0;
    for (unsigned round = 0; round < kRounds; ++round) {
        for (unsigned i = 0; i < kN; ++i)
            for (unsigned j = 0; j < kN; ++j) {
                int32_t s = 0;
                for (unsigned k = 0; k < kN; ++k) s += a[i][k] * b[k][j];
                c[i][j] = s;
            }
        for (unsigned i = 0; i < kN; ++i)
            for (unsigned j = 0; j < kN; ++j) {
                check = check * 31u + uint32_t(c[i][j]);
                b[i][j] = (c[i][j] >> 6) + int32_t(round & 3) - 1;
            }
    }
    bench_result = check;
    return check & 0xFF;
}
