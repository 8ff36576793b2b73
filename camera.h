// Camera module: camera power-up, and frame capture into Camera_Picture.
//
// The gray-level conversion and the nibble packing as plain inline
// functions: the reference that the host tests and the simulator's expected
// frames use. The capture itself converts with a table loop in assembly
// (ConvertLine in camera.cpp); the compiler checks its tables against
// GrayLevel for every pair of bytes, and the firmware tests run the loop on
// the simulated board against these functions.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// 94 lines of 64 bytes; byte j of a line holds pixel 2j in bits 7-4 and
// pixel 2j+1 in bits 3-0, each a 4-bit gray level.
extern unsigned char Camera_Picture[6016];
// Raw samples of the line being converted (the last line after a capture).
extern unsigned char tempLine[256];

void Camera_Init(void);
void Camera_Capture(void);
void Delay2(unsigned long ulCount);

#ifdef __cplusplus
}

namespace camera {

inline constexpr int kLines = 94;
inline constexpr int kSamplesPerLine = 256;
inline constexpr int kBytesPerLine = 64;
inline constexpr int kFrameBytes = kLines * kBytesPerLine;

// Gray level of the 5:6:5 pixel whose bytes arrive as x (first) and y.
// The three terms weigh equally, and green is the sum of its two 3-bit
// halves (0..14), not the 6-bit field: the result is min(S / 4, 15) for
// S = red + green + blue, clamped at 127 before the last shift.
constexpr int GrayLevel(unsigned char x, unsigned char y) {
    unsigned char red = x >> 3;
    unsigned char green = (x & 0x07) + (y >> 5);
    unsigned char blue = y & 0x1F;
    int temp = red + green + blue;
    temp = temp * 2;
    if (temp > 127) temp = 127;
    temp = temp >> 3;
    return temp;
}

// Packs gray levels two to a byte: the earlier one in the high nibble.
// Stores the byte into picture[frameStorage_count] once both halves are in.
inline void PackNibble(int level, int& flag, unsigned char& store_char, int& frameStorage_count,
                       unsigned char* picture) {
    if (flag == 0) {
        store_char = (unsigned char)(level << 4);
        flag = 1;
    } else {
        store_char = (unsigned char)(store_char + level);
        picture[frameStorage_count] = store_char;
        frameStorage_count++;
        flag = 0;
    }
}

}  // namespace camera
#endif
