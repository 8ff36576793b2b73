// libFuzzer entry: the framer and the parser on arbitrary bytes. Built in the
// sanitized clang build (`make fuzz`); run e.g. `gdb_packet_fuzz -max_total_time=60`.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sim/gdb/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sim::gdb;
    // The bytes as one payload...
    std::string_view payload(reinterpret_cast<const char*>(data), size);
    Parsed p = parse_packet(payload);
    if (auto* c = std::get_if<Command>(&p)) {
        if (c->data.size() > size) __builtin_trap();  // decoded data never outgrows its packet
    }
    // ...and as a wire stream, every packet of which is parsed too.
    Framer framer(64);
    framer.set_no_ack(size > 0 && data[0] & 1);
    for (std::size_t i = 0; i < size; ++i) {
        if (auto e = framer.feed(data[i])) {
            if (e->payload.size() > 64) __builtin_trap();
            if (e->kind == FrameEvent::Kind::Packet) (void)parse_packet(e->payload);
        }
    }
    (void)escape_binary(payload);
    return 0;
}
