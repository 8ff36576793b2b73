// Camera power-up and frame capture.
//
// The capture polls three timing inputs as levels through address-masked
// GPIO data registers and samples the data bus as fast as the loop runs;
// every read is a fresh volatile read. All arithmetic of a line happens
// after its 256th sample, so the conversion time falls into the line
// blanking; per sample the sampling loop reads, stores, holds off (a fixed
// run of NOPs, so that one strobe is not seen twice), counts and polls.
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
constexpr Reg FRAME_START = GPIOA.data(PA4);
constexpr Reg BYTE_READY = GPIOA.data(PA2);
constexpr Reg LINE_READY = GPIOA.data(PA3);
constexpr Reg CAMERA_DATA = GPIOD.data(PD0_PD7);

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
    GPIOD.DEN().set(PD0_PD7);
    GPIOA.DIR().clear(PA2 | PA3 | PA4);  // inputs; the other pins keep theirs
    GPIOA.DEN().set(PA2 | PA3 | PA4);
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
// The sampling loop is built for margin, not speed: the camera's byte
// period (192 cycles at the board's clock) is far longer than a sample, and
// what a camera's byte-ready strobe lasts is not known here. With byte-ready
// polled as a level, a strobe of W cycles is taken exactly once if a look
// falls inside it (W at least the longest gap between two looks) and the
// first look after the next sample falls after its end (W at most the time
// from the look that saw it to that look). bench-firmware measures the
// widths taken exactly once over a whole frame, from 16 starting phases, at
// the board camera's byte period, under the best and the worst timing
// bound (cycles.h) and at 0 to 3 wait cycles a peripheral transfer (the
// bus wait is the chip's and not known here: the model assumes 1 under
// the worst bound, and this family's successor documents APB GPIO at two
// clocks): 10 to 28 cycles at every bound and wait; 5 to 28 under the best
// bound with no wait, 8 to 30 under the worst with one.
//
//  - The wait is a chain of looks, each a load of byte-ready and a CBNZ,
//    with no taken branch between two of them: 3 cycles a look, plus the
//    bus wait. A loop of looks would put a taken branch (1 + P, up to 4)
//    between two of them. The chain is kLooks long, enough for byte
//    periods up to about 2 x the board camera's under either bound; a
//    slower camera's strobe lands in the rolled wait at its end (a gap of
//    4 + P + the wait: 5 to 10 cycles). So does the first strobe of every
//    line, which comes after the line blanking: that wait is what sets the
//    narrowest strobe (5 under the best bound with no wait, 10 under the
//    worst with 3), and no loop does better, since its taken branch alone
//    costs 1 + P and its test 1.
//  - A CBNZ reaches only 126 bytes ahead, so a look far from the end of the
//    chain branches to the CBNZ of a look further on, whose register still
//    holds the nonzero value just read: it branches on in turn, and no
//    instruction is added to the path of the looks. A look is 4 bytes (a
//    16-bit LDR and a 16-bit CBNZ), so a hop of 31 looks is 124 bytes, 120
//    past the CBNZ's own address + 4 where its reach is counted from. The
//    last 31 looks hop to the end of the wait instead, over the 6 bytes of
//    the rolled wait: 124 from the first of them, within 126, where a hop
//    of 32 would need 128 (the assembler refuses it: branch out of range).
//  - Both 16-bit encodings need low registers: CBNZ names only r0-r7, and
//    the 16-bit LDR takes its base and target from r0-r7 too. The look's
//    value and the byte-ready address are therefore asked for as "l"
//    operands; in a high register the LDR would take 4 bytes (a look of 6,
//    and 31 looks out of reach) and the CBNZ could not be written at all.
//  - Sampling is rolled, with a hold-off of kHoldOff cycles after the
//    store: the count test, the branch back and the hold-off lie between
//    the look that saw a strobe and the next look, which keeps a strobe of
//    up to 28 cycles (best bound, no wait: the fastest pass) from being
//    taken twice. The hold-off is set for the window that holds at every
//    bound and every wait from 0 to 3: its narrowest strobe is the rolled
//    wait's 10 cycles (worst bound, 3 waits), and 18 cycles of hold-off
//    make its widest 28, 2.8 times that (12 gave 10 to 22 over those waits,
//    8 to 22 at the default waits alone). The whole-line unrolled loop of
//    before (7 cycles from look to look) followed 5 to 7 cycles under the
//    best bound, 8 to 9 under the worst, none under both. The price is the
//    fastest byte rate: one byte per 36 cycles (best, no wait) to 54
//    (worst, 3 waits), against the board camera's 192.
//  - The gray conversion looks up the colour terms of each byte in two
//    256-byte tables and turns their sum into the level with one saturating
//    shift, instead of masking, shifting, adding and clamping per pixel.
//  - The conversion of a line is one assembly loop in an order that keeps
//    every load pipelined (see ConvertLine); compiled C of the same table
//    conversion takes 11 cycles a pixel, or needs a ninth saved register
//    (4 more bytes of stack) once unrolled.

// Looks of byte-ready in the unrolled chain of each wait.
constexpr int kLooks = 128;
// Hold-off after each sample, in cycles (NOPs): the first look of the next
// wait comes this much later, so that a longer strobe is not seen again.
// It costs only the fastest byte rate the capture follows.
constexpr int kHoldOff = 18;

// Samples one line into `line` (tempLine): 256 times a read of the data bus
// stored at the next index, then the wait while byte-ready reads low. The
// first sample is taken at once; the 256th is followed by its wait too. The
// only arithmetic is the index (a post-incremented pointer) and its test.
//
// Look i (0 .. kLooks - 1) branches, when byte-ready reads high, to the
// end of the wait (label 3) if that is in reach, else to the CBNZ of look
// i + 31 (its label .Ltm_look_cbnz_<i + 31>).
//
// The addresses are set inside (in the line blanking, before the first
// sample), so that the compiler keeps none of them across the conversion:
// that keeps the capture's stack frame as it was.
__attribute__((always_inline)) inline void SampleLine(unsigned char* line) {
    unsigned value;  // the sample, then what each look reads
    unsigned ready, data, end;
    __asm__ volatile(
        ".altmacro\n"
        ".macro tm_look i, hop\n"
        "  ldr %[value], [%[ready]]\n"
        ".Ltm_look_cbnz_\\i:\n"
        "  .if \\hop < %c[looks]\n"
        "  cbnz %[value], .Ltm_look_cbnz_\\hop\n"
        "  .else\n"
        "  cbnz %[value], 3f\n"
        "  .endif\n"
        ".endm\n"
        "  movw %[ready], #%c[ready_lo]\n"
        "  movt %[ready], #%c[ready_hi]\n"
        "  movw %[data], #%c[data_lo]\n"
        "  movt %[data], #%c[data_hi]\n"
        "  add %[end], %[line], #%c[samples]\n"
        "1:\n"
        "  ldr %[value], [%[data]]\n"         // the sample
        "  strb %[value], [%[line]], #1\n"    // into the line; on to the next index
        "  .rept %c[hold_off]\n"
        "  nop\n"
        "  .endr\n"
        "  .set tm_i, 0\n"
        "  .rept %c[looks]\n"
        "  tm_look %%(tm_i), %%(tm_i + 31)\n"
        "  .set tm_i, tm_i + 1\n"
        "  .endr\n"
        "2:\n"                                // a slower camera: the rolled wait
        "  ldr %[value], [%[ready]]\n"
        "  cmp %[value], #0\n"
        "  beq 2b\n"
        "3:\n"
        "  cmp %[line], %[end]\n"
        "  bne 1b\n"
        ".purgem tm_look\n"
        ".noaltmacro\n"
        : [line] "+r"(line), [value] "=&l"(value), [ready] "=&l"(ready), [data] "=&r"(data), [end] "=&r"(end)
        : [looks] "i"(kLooks), [hold_off] "i"(kHoldOff), [samples] "i"(camera::kSamplesPerLine),
          [ready_lo] "i"(BYTE_READY.addr & 0xFFFF), [ready_hi] "i"(BYTE_READY.addr >> 16),
          [data_lo] "i"(CAMERA_DATA.addr & 0xFFFF), [data_hi] "i"(CAMERA_DATA.addr >> 16)
        : "cc", "memory");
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
// one store: 15 cycles. A load behind a load whose result it does not
// address with pipelines (1 cycle instead of 2), so seven of the eight loads
// take 1; the byte's first load follows the previous byte's store, behind
// which nothing pipelines (2). The store has an immediate offset (1 cycle).
// Eight bytes per pass
// share one pointer update, one test and one branch; the sample pointer
// moves with the post-indexed load of each byte's first sample. A line of
// Camera_Picture (at 0x20000000, 64 bytes a line, fixed by the memory map)
// ends on a multiple of 64, which ends the loop: the end test is that the
// low six bits of `out` are zero, and it relies on the frame buffer's fixed
// address (asserted by the linker script). Moved off a multiple of 64, the
// loop would end a line early, or, off a multiple of 8, never.
//
// Named as in the C form of the conversion (GrayLevel and PackNibble in
// camera.h): x0/y0 and x1/y1 are x and y of pixels 2j and 2j+1, their registers then hold the sums and levels (temp), and x1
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
    // temp live there; see its comment) nor SampleLine in its line pointer
    // (pixel_count: the pointer's distance from tempLine).
    int hsink_count = 0;
    int frameStorage_count = 0;
    unsigned char* frame = Camera_Picture;  // &Camera_Picture[frameStorage_count]

    // A frame begins at a rising edge of frame-start seen after the call.
    while (FRAME_START.read() == PA4) {
    }
    while (FRAME_START.read() == 0) {
    }

    while (hsink_count < camera::kLines) {
        // Sampling: the first sample of a line is taken at once; every
        // sample is followed by a wait while byte-ready reads low. Nothing
        // else runs between two samples.
        unsigned char* line = tempLine;
        SampleLine(line);

        // Conversion, after the 256th sample's wait: 128 gray levels packed
        // into the line's 64 bytes.
        ConvertLine(line, frame);
        frameStorage_count += camera::kBytesPerLine;

        hsink_count++;
        while (LINE_READY.read() == 0) {
        }
    }
}
