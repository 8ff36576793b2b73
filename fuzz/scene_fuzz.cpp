// libFuzzer target: the scene loaders on arbitrary bytes. PNG and JPEG go
// through stb_image, PGM/PPM through our own reader, all chosen by content
// as decode_bytes() does; whatever decodes is scaled and turned into the
// camera's stream. An input that starts with 'R' is a raw stream instead:
// its other bytes, repeated to fill one frame of 24064 bytes.
// Bad input must give scene::Error, never a crash or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <span>

#include "sim/scene/scene.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sim::scene;
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        const Image img = decode_bytes(bytes, "fuzz");
        if (img.rgb.size() != std::size_t(img.width) * img.height * 3) __builtin_trap();
        const Stream s = stream_from_image(img);
        if (s.size() != kStreamBytes) __builtin_trap();
        (void)image_from_stream(s);
    } catch (const Error&) {
    }
    if (size > 1 && data[0] == 'R') {
        Stream raw(kStreamBytes);
        for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = data[1 + i % (size - 1)];
        const Image img = image_from_stream(raw);
        if (stream_from_image(img) != raw) __builtin_trap();  // the 5:6:5 round trip is exact
    }
    return 0;
}
