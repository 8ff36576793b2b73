// The traces' pieces: the --trace argument, register names by address,
// disassembly, and the exception and register-access trace of a real fault.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/core/scs.h"
#include "sim/machine/machine.h"
#include "sim/periph/gpio.h"
#include "sim/periph/i2c.h"
#include "sim/periph/pwm.h"
#include "sim/periph/sysctl.h"
#include "sim/trace/disasm.h"
#include "sim/trace/register_names.h"
#include "sim/trace/trace.h"

namespace {

namespace trace = sim::trace;

TEST(TraceArgument, CategoriesAndAFileLast) {
    struct Case {
        const char* spec;
        unsigned categories;
        const char* file;
    };
    const Case cases[] = {
        {"insn", trace::kInsn, ""},
        {"mmio,exc", trace::kMmio | trace::kExc, ""},
        {"insn,mmio,exc,i2c", trace::kAll, ""},
        {"all,out/run.trace", trace::kAll, "out/run.trace"},
        {"i2c,i2c.txt", trace::kI2c, "i2c.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        const trace::Options o = trace::parse(c.spec);
        EXPECT_EQ(o.categories, c.categories);
        EXPECT_EQ(o.file, c.file);
    }
    for (const char* bad : {"", "bogus", "insn,,mmio", "run.trace", "insn,run.trace,mmio", "insn,"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(trace::parse(bad), sim::output::Error);
    }
}

TEST(RegisterNames, ByAddressAsTheDatasheetNamesThem) {
    struct Case {
        std::uint32_t addr;
        const char* name;
    };
    const Case cases[] = {
        {0x40007400, "GPIOD.DIR"},
        {0x4000751C, "GPIOD.DEN"},
        {0x400073FC, "GPIOD.DATA[0xFF]"},
        {0x40004070, "GPIOA.DATA[0x1C]"},  // PA2-PA4
        {0x40020004, "I2C0.MCS"},
        {0x40020005, "I2C0.MCS byte 1"},
        {0x40020808, "I2C0.SDR"},
        {0x40020020, "I2C0.MCR"},
        {0x40020800, "I2C0.SOAR"},          // the slave: mapped as unmodelled, named from its table
        {0x40006404, "GPIOC.IS"},           // interrupt registers: known to the model, not modelled
        {0x4002441C, "GPIOE.ICR"},
        {0x40028008, "PWM.ENABLE"},
        {0x40028020, "PWM.STATUS"},
        {0x40028090, "PWM.GEN1.LOAD"},
        {0x400280A0, "PWM.GEN1.GENA"},
        {0x40028070, "PWM.GEN0.DBFALL"},    // generators 0 and 2 share generator 1's layout
        {0x400280DC, "PWM.GEN2.CMPB"},
        {0x400280B4, "PWM+0x0B4"},          // past generator 1's last register
        {0x400FE060, "SYSCTL.RCC"},
        {0x400FE108, "SYSCTL.RCGC2"},
        {0x400FE01C, "SYSCTL.DC4"},
        {0x400FE160, "SYSCTL.LDOARST"},
        {0x400FE00C, "SYSCTL+0x00C"},
        {0xE000E010, "SysTick.CTRL"},
        {0xE000ED08, "SCB.VTOR"},
        {0xE000E104, "NVIC.ISER1"},
        {0xE000E180, "NVIC.ICER0"},
        {0xE000E408, "NVIC.IPR2"},
        {0x4000C018, "UART0+0x018"},        // a block without register names
        {0x420A7F88, "GPIOB.DATA[0xFF] bit 2 (bit-band)"},  // 0x400053FC bit 2
        {0x42400088, "I2C0.MCS bit 2 (bit-band)"},
        {0x40001000, ""},                   // nothing there
        {0x20000000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trace::register_name(c.addr), c.name);
    }
}

// Every register of every model's table is named by the trace as the
// table names it, each register of an array too: adding a row is all it takes.
template <class Table>
void expect_named(const Table& table, std::uint32_t base, const std::string& prefix) {
    EXPECT_FALSE(table.rows().empty()) << prefix;
    for (const auto& r : table.rows())
        for (unsigned i = 0; i < r.count; ++i) {
            const std::string want = prefix + r.name + (r.count > 1 ? std::to_string(i) : "");
            EXPECT_EQ(trace::register_name(base + r.offset + i * r.stride), want);
        }
}

TEST(RegisterNames, EveryRowOfEveryModelsTableIsNamedAsItsTableSays) {
    for (std::uint32_t port : {0x40004000u, 0x40005000u, 0x40006000u, 0x40007000u, 0x40024000u}) {
        const char letter = char('A' + (port == 0x40024000u ? 4 : (port - 0x40004000u) / 0x1000));
        expect_named(sim::periph::GpioPort::registers(), port, std::string("GPIO") + letter + ".");
    }
    expect_named(sim::periph::I2cMaster::registers(), 0x40020000, "I2C0.");
    expect_named(sim::periph::I2cMaster::slave_registers(), 0x40020000, "I2C0.");
    expect_named(sim::periph::Sysctl::registers(), 0x400FE000, "SYSCTL.");
    expect_named(sim::core::Scs::registers(), 0xE000E000, "");
    // PWM: the unit's own rows by name; a generator's as PWM.GEN1.<name without PWM1>.
    for (const auto& r : sim::periph::Pwm::registers().rows()) {
        const std::string name = r.name;
        const bool generator = name.starts_with("PWM1");
        EXPECT_EQ(trace::register_name(0x40028000 + r.offset), generator ? "PWM.GEN1." + name.substr(4) : "PWM." + name);
    }
}

TEST(Disassembler, ThumbAndThumb2AsCapstoneReadsThem) {
    struct Case {
        std::uint32_t addr;
        std::uint8_t bytes[4];
        const char* text;
    };
    const Case cases[] = {
        {0x100, {0x04, 0x4b, 0, 0}, "4b04        ldr r3, [pc, #0x10]"},
        {0x102, {0x70, 0x47, 0, 0}, "4770        bx lr"},
        {0x104, {0x10, 0xb5, 0, 0}, "b510        push {r4, lr}"},
        {0x200, {0x00, 0xf0, 0x00, 0xf8}, "f000 f800   bl #0x204"},
        {0x300, {0x4f, 0xf0, 0x01, 0x00}, "f04f 0001   mov.w r0, #1"},
    };
    trace::Disassembler d;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(d.text(c.addr, c.bytes), c.text);
    }
    // The same address with other bytes (code rewritten in SRAM) is read anew.
    const std::uint8_t a[4] = {0x70, 0x47, 0, 0}, b[4] = {0x00, 0xbf, 0, 0};
    EXPECT_EQ(d.text(0x20000000, a), "4770        bx lr");
    EXPECT_EQ(d.text(0x20000000, b), "bf00        nop");
}

// GatedAccess() of the fault test image reads port C, whose clock is off:
// a bus fault that escalates to HardFault, at the load's PC.
TEST(Tracer, ExceptionOfAGatedAccessAtItsPc) {
    sim::Machine m;
    m.load(TESSMERE_BUILD_DIR "/test-images/image-fault_access.elf");
    ASSERT_TRUE(m.boot());
    std::ostringstream out;
    trace::Options o;
    o.categories = trace::kExc | trace::kMmio;
    trace::Tracer tracer(m, o, out);
    m.call("GatedAccess");
    tracer.finish();
    const std::string text = out.str();
    const std::uint32_t fn = m.symbol("GatedAccess");
    const std::string enter = "exc   enter 3 HardFault, handler 0x";
    const std::size_t at = text.find(enter);
    ASSERT_NE(at, std::string::npos) << text;
    // The line's PC is the faulting load's, inside GatedAccess.
    const std::size_t line_start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    const std::uint32_t pc = std::stoul(text.substr(text.find("0x", line_start) + 2, 8), nullptr, 16);
    EXPECT_GE(pc, fn);
    EXPECT_LT(pc, fn + m.image().find("GatedAccess")->size);
    EXPECT_EQ(tracer.lines(), std::uint64_t(std::count(text.begin(), text.end(), '\n')));
}

}  // namespace
