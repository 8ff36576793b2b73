#include "register_names.h"

#include <fmt/format.h>

#include <span>

namespace sim::trace {
namespace {

struct Reg {
    std::uint32_t offset;
    const char* name;
};

constexpr Reg kGpio[] = {
    {0x400, "DIR"},   {0x404, "IS"},    {0x408, "IBE"},   {0x40C, "IEV"},  {0x410, "IM"},
    {0x414, "RIS"},   {0x418, "MIS"},   {0x41C, "ICR"},   {0x420, "AFSEL"}, {0x500, "DR2R"},
    {0x504, "DR4R"},  {0x508, "DR8R"},  {0x50C, "ODR"},   {0x510, "PUR"},  {0x514, "PDR"},
    {0x518, "SLR"},   {0x51C, "DEN"},
};
constexpr Reg kI2c[] = {
    {0x000, "MSA"},  {0x004, "MCS"},  {0x008, "MDR"},  {0x00C, "MTPR"}, {0x010, "MIMR"},
    {0x014, "MRIS"}, {0x018, "MMIS"}, {0x01C, "MICR"}, {0x020, "MCR"},
    {0x800, "SOAR"}, {0x804, "SCSR"}, {0x808, "SDR"},  {0x80C, "SIMR"}, {0x810, "SRIS"},
    {0x814, "SMIS"}, {0x818, "SICR"},
};
constexpr Reg kPwm[] = {
    {0x000, "CTL"}, {0x004, "SYNC"}, {0x008, "ENABLE"}, {0x00C, "INVERT"}, {0x010, "FAULT"},
    {0x014, "INTEN"}, {0x018, "RIS"}, {0x01C, "ISC"}, {0x020, "STATUS"},
};
// One PWM generator's block (generator n at 0x040 + 0x40 n).
constexpr Reg kPwmGen[] = {
    {0x00, "CTL"},  {0x04, "INTEN"}, {0x08, "RIS"},  {0x0C, "ISC"},   {0x10, "LOAD"},   {0x14, "COUNT"},
    {0x18, "CMPA"}, {0x1C, "CMPB"},  {0x20, "GENA"}, {0x24, "GENB"},  {0x28, "DBCTL"},  {0x2C, "DBRISE"},
    {0x30, "DBFALL"},
};
constexpr Reg kSysctl[] = {
    {0x000, "DID0"},  {0x004, "DID1"},  {0x008, "DC0"},   {0x010, "DC1"},   {0x014, "DC2"},   {0x018, "DC3"},
    {0x01C, "DC4"},   {0x030, "PBORCTL"}, {0x034, "LDOPCTL"}, {0x040, "SRCR0"}, {0x044, "SRCR1"},
    {0x048, "SRCR2"}, {0x050, "RIS"},   {0x054, "IMC"},   {0x058, "MISC"},  {0x05C, "RESC"},  {0x060, "RCC"},
    {0x064, "PLLCFG"}, {0x100, "RCGC0"}, {0x104, "RCGC1"}, {0x108, "RCGC2"}, {0x110, "SCGC0"}, {0x114, "SCGC1"},
    {0x118, "SCGC2"}, {0x120, "DCGC0"}, {0x124, "DCGC1"}, {0x128, "DCGC2"}, {0x144, "DSLPCLKCFG"},
};
// The System Control Space (offsets from 0xE000E000).
constexpr Reg kScs[] = {
    {0x004, "SCnSCB.ICTR"}, {0x010, "SysTick.CTRL"}, {0x014, "SysTick.LOAD"}, {0x018, "SysTick.VAL"},
    {0x01C, "SysTick.CALIB"}, {0xD00, "SCB.CPUID"}, {0xD04, "SCB.ICSR"}, {0xD08, "SCB.VTOR"},
    {0xD0C, "SCB.AIRCR"}, {0xD10, "SCB.SCR"}, {0xD14, "SCB.CCR"}, {0xD18, "SCB.SHPR1"}, {0xD1C, "SCB.SHPR2"},
    {0xD20, "SCB.SHPR3"}, {0xD24, "SCB.SHCSR"}, {0xD28, "SCB.CFSR"}, {0xD2C, "SCB.HFSR"}, {0xD30, "SCB.DFSR"},
    {0xD34, "SCB.MMFAR"}, {0xD38, "SCB.BFAR"}, {0xF00, "SCB.STIR"},
};

struct Block {
    std::uint32_t base, size;
    const char* name;
    std::span<const Reg> regs;
};
constexpr Block kBlocks[] = {
    {0x40000000, 0x1000, "WATCHDOG", {}},  {0x40004000, 0x1000, "GPIOA", kGpio}, {0x40005000, 0x1000, "GPIOB", kGpio},
    {0x40006000, 0x1000, "GPIOC", kGpio},  {0x40007000, 0x1000, "GPIOD", kGpio}, {0x40008000, 0x1000, "SSI0", {}},
    {0x4000C000, 0x1000, "UART0", {}},     {0x4000D000, 0x1000, "UART1", {}},    {0x40020000, 0x1000, "I2C0", kI2c},
    {0x40024000, 0x1000, "GPIOE", kGpio},  {0x40028000, 0x1000, "PWM", kPwm},    {0x4002C000, 0x1000, "QEI0", {}},
    {0x40030000, 0x1000, "TIMER0", {}},    {0x40031000, 0x1000, "TIMER1", {}},   {0x40032000, 0x1000, "TIMER2", {}},
    {0x40038000, 0x1000, "ADC", {}},       {0x4003C000, 0x1000, "COMP", {}},     {0x400FD000, 0x1000, "FLASH", {}},
    {0x400FE000, 0x1000, "SYSCTL", kSysctl}, {0xE000E000, 0x1000, "SCS", kScs},
};

const char* find(std::span<const Reg> regs, std::uint32_t offset) {
    for (const Reg& r : regs)
        if (r.offset == offset) return r.name;
    return nullptr;
}

std::string word_name(std::uint32_t addr) {
    for (const Block& b : kBlocks) {
        if (addr - b.base >= b.size) continue;
        const std::uint32_t off = addr - b.base;
        if (b.regs.data() == kGpio && off < 0x400) return fmt::format("{}.DATA[0x{:02X}]", b.name, (off >> 2) & 0xFF);
        if (b.base == 0xE000E000 && off >= 0x100 && off < 0x500) {  // NVIC: 32 lines a word, 4 per priority word
            static constexpr const char* kNvic[] = {"ISER", "ICER", "ISPR", "ICPR", "IABR"};
            if (off < 0x300) return fmt::format("NVIC.{}{}", kNvic[(off - 0x100) / 0x80], (off & 0x7F) / 4);
            if (off < 0x320) return fmt::format("NVIC.IABR{}", (off & 0x1F) / 4);
            if (off >= 0x400) return fmt::format("NVIC.IPR{}", (off - 0x400) / 4);
        }
        if (b.regs.data() == kPwm && off >= 0x40 && off < 0x100) {
            if (const char* n = find(kPwmGen, (off - 0x40) % 0x40)) return fmt::format("PWM.GEN{}.{}", (off - 0x40) / 0x40, n);
        }
        if (const char* n = find(b.regs, off)) return b.regs.data() == kScs ? std::string(n) : fmt::format("{}.{}", b.name, n);
        return fmt::format("{}+0x{:03X}", b.name, off);
    }
    return "";
}

}  // namespace

std::string register_name(std::uint32_t addr) {
    if (addr >= 0x42000000 && addr < 0x44000000) {  // peripheral bit-band alias: one bit of a byte
        const std::uint32_t byte = 0x40000000 + (addr - 0x42000000) / 32;
        const unsigned bit = (addr - 0x42000000) % 32 / 4 + 8 * (byte & 3);
        const std::string word = word_name(byte & ~3u);
        return word.empty() ? "" : fmt::format("{} bit {} (bit-band)", word, bit);
    }
    const std::string word = word_name(addr & ~3u);
    if (word.empty() || (addr & 3) == 0) return word;
    return fmt::format("{} byte {}", word, addr & 3);
}

}  // namespace sim::trace
