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

extern "C" void Camera_Capture(void) {
    int flag = 0;
    int hsink_count = 0;
    int pixel_count = 0;
    int temp_count = 0;
    int frameStorage_count = 0;
    unsigned char x = 0;
    unsigned char y = 0;
    unsigned char store_char = 0;
    int temp = 0;

    // A frame begins at a rising edge of frame-start seen after the call.
    while (FRAME_START.read() == 0x10) {
    }
    while (FRAME_START.read() == 0) {
    }

    while (hsink_count < camera::kLines) {
        // Sampling: the first sample of a line is taken at once; every
        // sample is followed by a wait while byte-ready reads low.
#pragma GCC unroll 4
        while (pixel_count < camera::kSamplesPerLine) {
            tempLine[pixel_count] = (unsigned char)CAMERA_DATA.read();
            pixel_count++;
            while (BYTE_READY.read() == 0) {
            }
        }

        // Conversion, between lines.
        for (temp_count = 0; temp_count < camera::kSamplesPerLine; temp_count += 2) {
            x = tempLine[temp_count];
            y = tempLine[temp_count + 1];
            temp = camera::GrayLevel(x, y);
            camera::PackNibble(temp, flag, store_char, frameStorage_count, Camera_Picture);
        }

        hsink_count++;
        temp_count = 0;
        pixel_count = 0;
        while (LINE_READY.read() == 0) {
        }
    }
}
