// Camera power-up and frame capture.
//
// The capture polls three timing inputs as levels through address-masked
// GPIO data registers and samples the data bus as fast as the loop runs;
// every read is a fresh volatile read. All arithmetic of a line happens
// after its 256th sample, so the conversion time falls into the line
// blanking and the sampling loop does only read, store, count and poll.
#include "camera.h"

#include "I2C.h"
#include "PWM.h"
#include "hw/lm3s811.h"

using namespace hw;

extern "C" {
unsigned char Camera_Picture[6016];
unsigned char tempLine[256];
}

namespace {

// The inputs, each read through a mask that selects only its pins.
constexpr Reg FRAME_START = GPIOA.data(0x10);  // PA4
constexpr Reg BYTE_READY = GPIOA.data(0x04);   // PA2
constexpr Reg LINE_READY = GPIOA.data(0x08);   // PA3
constexpr Reg CAMERA_DATA = GPIOD.data(0xFF);  // PD0-PD7

constexpr unsigned char kCameraAddress = 0x3C;

}  // namespace

// Each pass is one flag-setting subtraction and one branch back, on a
// register: a count of 0 wraps and gives 2^32 passes.
extern "C" __attribute__((naked, noinline)) void Delay2(unsigned long ulCount) {
    (void)ulCount;
    __asm__ volatile(
        "1: subs r0, r0, #1\n"
        "   bne 1b\n"
        "   bx lr\n");
}

extern "C" void Camera_Init(void) {
    sysctl::RCGC2.set(sysctl::RCGC2_GPIOA | sysctl::RCGC2_GPIOD);
    PWM1_Init(1);  // camera clock at its start-up rate, 6.25 MHz
    Delay2(50);
    I2C_Init();

    GPIOD.DIR().keep_only(0x00);  // PD0-PD7 inputs
    GPIOD.DEN().set(0xFF);
    GPIOA.DIR().clear(0x1C);      // PA2-PA4 inputs; the other pins keep theirs
    GPIOA.DEN().set(0x1C);
    Delay2(1000);

    // A camera that does not answer must not stop the start-up: the error
    // bits are dropped.
    I2C_Send2(kCameraAddress, 0x02, 0xC0);
    Delay2(50);
    I2C_Send2(kCameraAddress, 0x03, 0x22);
    Delay2(50);
    I2C_Send2(kCameraAddress, 0x1E, 0x48);

    PWM1_Init(2);  // running rate, 12.5 MHz / 3
    Delay2(1000);
}

// ---- capture ----
//
// What makes a frame fast, each measured by bench-firmware:
//  - The sampling loop is unrolled over the whole line. A sample is then
//    five instructions and 6 cycles when byte-ready already reads high
//    (data load 2, store 1, byte-ready load 1 behind the store, compare 1,
//    branch not taken 1), the floor for this order of reads. The rolled
//    loop adds an index update, a compare and a taken branch (9 cycles),
//    and any partial unrolling leaves one longer pass per block, which
//    limits the fastest camera byte rate the capture follows exactly.
//    The price: a byte-ready strobe is now taken exactly once only if it
//    lasts 5 to 6 cycles (at least one pass of the 5-cycle wait, and over
//    before the poll 6 cycles after the one that saw it); the camera's
//    120 ns strobe is 6.
//  - The gray conversion looks up the colour terms of each byte in two
//    256-byte tables and turns their sum into the level with one saturating
//    shift, instead of masking, shifting, adding and clamping per pixel.
//  - The conversion of a line is one assembly loop in an order that keeps
//    every load pipelined (see ConvertLine); compiled C of the same table
//    conversion takes 11 cycles a pixel, or needs a ninth saved register
//    (4 more bytes of stack) once unrolled.

// One sample: a read of the data bus stored into the line buffer, then the
// wait while byte-ready reads low. The compiler barrier keeps the store to
// tempLine between the read and the poll (a plain store may otherwise be
// moved past the volatile poll).
__attribute__((always_inline)) inline void TakeSample(unsigned char* slot) {
    *slot = (unsigned char)CAMERA_DATA.read();
    __asm__ volatile("" ::: "memory");
    while (BYTE_READY.read() == 0) {
    }
}

// The colour terms of the two bytes of a pixel: x gives red plus the upper
// half of green, y the lower half of green plus blue, so that
//   GrayLevel(x, y) = min((kTerms.x[x] + kTerms.y[y]) / 4, 15),
// which the compiler checks below for all 65536 pairs against the very
// function that the host tests and the simulator's reference frame use.
struct TermTables {
    unsigned char x[256], y[256];
};
constexpr TermTables MakeTermTables() {
    TermTables t{};
    for (int b = 0; b < 256; ++b) {
        t.x[b] = (unsigned char)((b >> 3) + (b & 0x07));
        t.y[b] = (unsigned char)((b >> 5) + (b & 0x1F));
    }
    return t;
}
constexpr TermTables kTerms = MakeTermTables();

constexpr bool TermsGiveGrayLevel() {
    for (int x = 0; x < 256; ++x)
        for (int y = 0; y < 256; ++y) {
            const int sum = kTerms.x[x] + kTerms.y[y];
            const int level = sum / 4 < 15 ? sum / 4 : 15;  // what USAT #4 of sum >> 2 gives
            if (level != camera::GrayLevel((unsigned char)x, (unsigned char)y)) return false;
        }
    return true;
}
static_assert(TermsGiveGrayLevel(), "the term tables give camera::GrayLevel for every pair");

// Converts the 256 samples of `line` (tempLine) into the 64 packed bytes of
// one line of Camera_Picture at `out`, and moves `out` on to the next line.
//
// Per byte (samples 4j..4j+3, pixels 2j and 2j+1): four sample loads, four
// table loads, two adds, two USAT #4 of the sum shifted right by 2 (the
// level, min(sum / 4, 15)), one add that puts pixel 2j in the high nibble,
// one store: 14 cycles. Every load follows a load or a store whose result
// it does not address with, so each one pipelines behind the one before
// (1 cycle instead of 2); the store has an immediate offset (1 cycle, and
// the next byte's first load pipelines behind it). Eight bytes per pass
// share one pointer update, one test and one branch; the sample pointer
// moves with the post-indexed load of each byte's first sample. A line of
// Camera_Picture (at 0x20000000, 64 bytes a line, fixed by the memory map)
// ends on a multiple of 64, which ends the loop.
//
// In the roles of the description: x0/y0 and x1/y1 are x and y of pixels
// 2j and 2j+1, their registers then hold the sums and levels (temp), and x1
// the packed byte (store_char); a pass packs whole bytes, so flag is 0 at
// every pass boundary. The registers used as a load's index are kept in
// r0-r7 ("l"), which also keeps those loads 16-bit.
__attribute__((always_inline)) inline void ConvertLine(const unsigned char* line, unsigned char*& out) {
    const unsigned char* src = line;
    const unsigned char* ty;
    unsigned x0, y0, x1, y1;
    __asm__ volatile(
        ".macro tessmere_pack_byte k\n"
        "  ldrb %[y1], [%[src], #3]\n"         // y of pixel 2j+1
        "  ldrb %[x1], [%[src], #2]\n"         // x of pixel 2j+1
        "  ldrb %[y0], [%[src], #1]\n"         // y of pixel 2j
        "  ldrb %[x0], [%[src]], #4\n"         // x of pixel 2j; on to the next byte's samples
        "  ldrb %[y1], [%[ty], %[y1]]\n"       // the colour terms
        "  ldrb %[x1], [%[tx], %[x1]]\n"
        "  ldrb %[y0], [%[ty], %[y0]]\n"
        "  ldrb %[x0], [%[tx], %[x0]]\n"
        "  add %[x1], %[x1], %[y1]\n"          // red + green + blue
        "  add %[x0], %[x0], %[y0]\n"
        "  usat %[x1], #4, %[x1], asr #2\n"    // gray levels
        "  usat %[x0], #4, %[x0], asr #2\n"
        "  add %[x1], %[x1], %[x0], lsl #4\n"  // pixel 2j high, 2j+1 low
        "  strb %[x1], [%[out], #\\k]\n"
        ".endm\n"
        "  add %[ty], %[tx], #256\n"
        "1:\n"
        "  tessmere_pack_byte 0\n"
        "  tessmere_pack_byte 1\n"
        "  tessmere_pack_byte 2\n"
        "  tessmere_pack_byte 3\n"
        "  tessmere_pack_byte 4\n"
        "  tessmere_pack_byte 5\n"
        "  tessmere_pack_byte 6\n"
        "  tessmere_pack_byte 7\n"
        "  adds %[out], %[out], #8\n"
        "  lsls %[x1], %[out], #26\n"          // low six bits zero: the line is done
        "  bne 1b\n"
        ".purgem tessmere_pack_byte\n"
        : [src] "+l"(src), [out] "+r"(out), [ty] "=&r"(ty), [x0] "=&l"(x0), [y0] "=&l"(y0), [x1] "=&l"(x1),
          [y1] "=&l"(y1)
        : [tx] "r"(kTerms.x)
        : "cc", "memory");
}

extern "C" void Camera_Capture(void) {
    // The locals that the conversion does not keep in ConvertLine's
    // registers (flag, temp_count, x, y, red, green, blue, store_char and
    // temp live there; see its comment).
    int hsink_count = 0;
    int pixel_count = 0;
    int frameStorage_count = 0;
    unsigned char* frame = Camera_Picture;  // &Camera_Picture[frameStorage_count]

    // A frame begins at a rising edge of frame-start seen after the call.
    while (FRAME_START.read() == 0x10) {
    }
    while (FRAME_START.read() == 0) {
    }

    while (hsink_count < camera::kLines) {
        // Sampling: the first sample of a line is taken at once; every
        // sample is followed by a wait while byte-ready reads low. Nothing
        // else runs between two samples.
        unsigned char* line = tempLine;
#pragma GCC unroll 256
        for (pixel_count = 0; pixel_count < camera::kSamplesPerLine; pixel_count++) TakeSample(line + pixel_count);

        // Conversion, after the 256th sample's wait: 128 gray levels packed
        // into the line's 64 bytes.
        ConvertLine(line, frame);
        frameStorage_count += camera::kBytesPerLine;

        hsink_count++;
        pixel_count = 0;
        while (LINE_READY.read() == 0) {
        }
    }
}
