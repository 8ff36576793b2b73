// The reference frame buffer, made by the firmware's own conversion code.
#include "expected_frame.h"

#include <fmt/format.h>

#include "camera.h"
#include "scene.h"

namespace sim::scene {

// PackNibble gets only a pointer to the frame, with no length, so the buffer's size must agree
// with the firmware's.
static_assert(kPictureBytes == std::size_t(camera::kFrameBytes) && kPictureHeight == camera::kLines);
static_assert(kLineBytes == camera::kSamplesPerLine && kHeight == camera::kLines);

FrameBuffer expected_frame(std::span<const std::uint8_t> stream) {
    // Exactly one frame: a longer stream is refused too, so a sequence has to be passed one frame
    // at a time.
    if (stream.size() != kStreamBytes)
        throw Error("stream", fmt::format("{} bytes, expected {} (94 lines x 256 bytes)", stream.size(), kStreamBytes));
    FrameBuffer frame{};
    // Set once and carried through both loops, so the packing runs on across line ends.
    int flag = 0, index = 0;
    unsigned char store = 0;
    for (int line = 0; line < camera::kLines; ++line) {
        const std::uint8_t* l = stream.data() + std::size_t(line) * camera::kSamplesPerLine;
        for (int k = 0; k < camera::kSamplesPerLine; k += 2)
            camera::PackNibble(camera::GrayLevel(l[k], l[k + 1]), flag, store, index, frame.data());
    }
    return frame;
}

}  // namespace sim::scene
