// The frame buffer's format as the firmware packs it: 94 lines of 128
// pixels of 4-bit gray, two pixels a byte. The writers, the scene's
// reference frames and the firmware profile share this one definition.
#pragma once

#include <cstddef>

namespace sim {

inline constexpr int kPictureWidth = 128;
inline constexpr int kPictureHeight = 94;
inline constexpr std::size_t kPictureBytes = std::size_t(kPictureWidth) * kPictureHeight / 2;

}  // namespace sim
