// The System Control Space at 0xE000E000 as the core's own bus device:
// SysTick, NVIC (44 interrupts, 3 priority bits) and the System Control
// Block registers that the Cortex-M3 has.
#pragma once

#include "../bus/device.h"

namespace sim::core {

struct Core;

class Scs : public Device {
public:
    explicit Scs(Core& core) : core_(core) {}
    const char* name() const override { return "SCS"; }
    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override;
    Ticks next_change(std::uint32_t offset) override;

private:
    std::uint32_t read_word(std::uint32_t offset);
    // mask: the bytes that the access covers (within the word)
    void write_word(std::uint32_t offset, std::uint32_t value, std::uint32_t mask);
    Core& core_;
};

}  // namespace sim::core
