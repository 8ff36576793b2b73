// The frame buffer that the firmware makes from a stream when it takes
// every byte exactly once, computed on the host with the firmware's own
// gray conversion and nibble packing (camera.h at the project root).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "sim/common/picture.h"

namespace sim::scene {

using FrameBuffer = std::array<std::uint8_t, kPictureBytes>;

// stream must be kStreamBytes (94 x 256) long; throws scene::Error otherwise.
FrameBuffer expected_frame(std::span<const std::uint8_t> stream);

}  // namespace sim::scene
