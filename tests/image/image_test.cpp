// The firmware image as the linker made it: vector table, memory map,
// linkage of the traps, the main module's object, and the code of the
// helpers. Read with the ARM binutils.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks the linked firmware and its object files by running the ARM binutils and parsing the text
// they print. Shell runs a command; Symbols, VectorTable and Instructions turn its output into a
// symbol map, table words and instruction lines, which the tests compare with fixed expectations.
// The tests share only the paths under the build directory and read the files afresh, so their
// order doesn't matter. The firmware ELF, Wrenfield.o and the images in test-images must be built
// first.
const std::string kBuild = TESSMERE_BUILD_DIR;
const std::string kElf = kBuild + "/tessmere.elf";

// Returns what the command writes to standard output. A non-zero exit status fails the test
// without stopping it, so the caller still gets whatever was printed.
std::string Shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

// The type is the letter nm prints: lower case for a local symbol, upper case for a global one, W
// for weak, U for undefined. The '?' survives only where no symbol was found.
struct Symbol {
    uint32_t addr = 0;
    uint32_t size = 0;
    char type = '?';
};

// name -> every definition (a local and a global may share a name).
std::multimap<std::string, Symbol> Symbols(const std::string& file) {
    std::multimap<std::string, Symbol> syms;
    std::istringstream in(Shell("arm-none-eabi-nm -S " + file));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::vector<std::string> w;
        for (std::string s; f >> s;) w.push_back(s);
        Symbol s;
        // The number of words tells the kinds of line apart: address, size, type and name; the
        // same without a size, as for symbols set by the linker script; or type and name alone for
        // an undefined symbol. A size printed as 000000f0 becomes 240.
        if (w.size() == 4) {
            s = {uint32_t(std::stoul(w[0], nullptr, 16)), uint32_t(std::stoul(w[1], nullptr, 16)), w[2][0]};
            syms.emplace(w[3], s);
        } else if (w.size() == 3) {
            s = {uint32_t(std::stoul(w[0], nullptr, 16)), 0, w[1][0]};
            syms.emplace(w[2], s);
        } else if (w.size() == 2) {
            s.type = w[0][0];
            syms.emplace(w[1], s);
        }
    }
    return syms;
}

// For names that must be unique. None or several is a failure that doesn't stop the test: the
// caller then gets a default Symbol or the first match, so the end iterator is never dereferenced.
Symbol Only(const std::multimap<std::string, Symbol>& syms, const std::string& name) {
    auto [a, b] = syms.equal_range(name);
    EXPECT_EQ(std::distance(a, b), 1) << name;
    return a == b ? Symbol{} : a->second;
}

std::vector<uint32_t> VectorTable(const std::string& elf) {
    const std::string bin = elf + ".vectors.bin";
    Shell("arm-none-eabi-objcopy -O binary -j .intvecs " + elf + " " + bin);
    std::ifstream f(bin, std::ios::binary);
    // The filler differs from the 0 expected in reserved entries, so words missing from a short
    // file can't pass as reserved. 60 words of 4 bytes make the 240 read below. They are taken in
    // host byte order, which must be little-endian like the image.
    std::vector<uint32_t> words(60, 0xDEADBEEF);
    f.read(reinterpret_cast<char*>(words.data()), 240);
    EXPECT_EQ(f.gcount(), 240);
    std::remove(bin.c_str());
    return words;
}

// Entry n of the table: the handler's name, "" for reserved entries.
std::vector<std::string> ExpectedEntries() {
    // Position is the entry number, so the empty strings hold places and must stay. These 16 come
    // first, then 44 devices, which makes 60; GPIOPortA is therefore entry 16.
    std::vector<std::string> e = {"", "Reset_Handler", "NMI_Handler", "HardFault_Handler",
        "MemManage_Handler", "BusFault_Handler", "UsageFault_Handler", "", "", "", "",
        "SVC_Handler", "DebugMon_Handler", "", "PendSV_Handler", "SysTick_Handler"};
    const char* devices[] = {"GPIOPortA", "GPIOPortB", "GPIOPortC", "GPIOPortD", "GPIOPortE",
        "UART0", "UART1", "SSI0", "I2C0", "PWMFault", "PWM0", "PWM1", "PWM2", "Quadrature0",
        "ADC0", "ADC1", "ADC2", "ADC3", "WDT", "Timer0A", "Timer0B", "Timer1A", "Timer1B",
        "Timer2A", "Timer2B", "Comp0", "Comp1", "Comp2", "SysCtl", "FlashCtl", "GPIOPortF",
        "GPIOPortG", "GPIOPortH", "UART2", "SSI1", "Timer3A", "Timer3B", "I2C1", "Quadrature1",
        "CAN0", "CAN1", "CAN2", "Ethernet", "Hibernate"};
    for (const char* d : devices) e.push_back(std::string(d) + "_Handler");
    return e;
}

TEST(VectorTable, EveryEntryAsLaidOut) {
    const auto words = VectorTable(kElf);
    const auto syms = Symbols(kElf);
    const auto names = ExpectedEntries();
    // Stops the test here because the loop indexes names up to 59.
    ASSERT_EQ(names.size(), 60u);
    // Entry 0 is the initial stack pointer, not a handler: the end of the 256-byte stack,
    // 0x20001884 + 0x100.
    EXPECT_EQ(words[0], 0x20001984u);
    std::set<uint32_t> seen;
    for (int i = 1; i < 60; ++i) {
        SCOPED_TRACE("entry " + std::to_string(i) + " " + names[i]);
        if (names[i].empty()) {
            EXPECT_EQ(words[i], 0u);
            continue;
        }
        const Symbol s = Only(syms, names[i]);
        // nm prints the even address of the code, while the core needs bit 0 set in a vector. A
        // handler at 0x1a4 must appear as 0x1a5.
        EXPECT_EQ(words[i], s.addr | 1u) << "handler address with the Thumb bit";
        EXPECT_TRUE(seen.insert(words[i]).second) << "each trap has its own address";
        // Private: reset and the core's traps; weak: PendSV, SysTick, devices.
        EXPECT_EQ(s.type, i <= 12 ? 't' : 'W');
    }
    // 60 entries less the stack pointer and the five reserved ones (7 to 10 and 13).
    EXPECT_EQ(seen.size(), 54u);
}

// Starts at entry 2, since entry 0 is the stack pointer and the reset handler isn't a trap.
TEST(VectorTable, TrapsBranchToThemselves) {
    const auto syms = Symbols(kElf);
    const auto names = ExpectedEntries();
    for (int i = 2; i < 60; ++i) {
        if (names[i].empty()) continue;
        SCOPED_TRACE(names[i]);
        const Symbol s = Only(syms, names[i]);
        char range[96];
        // Two bytes hold exactly one narrow Thumb instruction, so the branch must be the handler's
        // first.
        std::snprintf(range, sizeof range, " --start-address=0x%x --stop-address=0x%x ", s.addr, s.addr + 2);
        const std::string dis = Shell("arm-none-eabi-objdump -d" + std::string(range) + kElf);
        char self[32];
        // objdump prints the target in hex without 0x. A trap at 0x1a4 has to show a branch to
        // 1a4, its own address.
        std::snprintf(self, sizeof self, "b.n\t%x <", s.addr);
        EXPECT_NE(dis.find(self), std::string::npos) << dis;
    }
}

TEST(MemoryMap, FixedAddressesAndSizes) {
    const auto syms = Symbols(kElf);
    // The RAM objects follow one another: 0x20000000 + 6016 is 0x20001780, + 256 is 0x20001880, +
    // 4 is 0x20001884, where the stack begins. Resizing one moves those after it, and its row and
    // theirs must change together.
    const struct { const char* name; uint32_t addr, size; } fixed[] = {
        {"g_pfnVectors", 0x00000000, 240},
        {"Camera_Picture", 0x20000000, 6016},
        {"tempLine", 0x20001780, 256},
        {"g_ulSysCtlClockRate", 0x20001880, 4},
        {"__rt_state", 0x20001984, 20},
    };
    for (const auto& f : fixed) {
        SCOPED_TRACE(f.name);
        const Symbol s = Only(syms, f.name);
        EXPECT_EQ(s.addr, f.addr);
        EXPECT_EQ(s.size, f.size);
    }
    EXPECT_EQ(Only(syms, "__STACK_TOP").addr, 0x20001984u);
    // Section line: index, name, size, VMA, ...
    std::istringstream headers(Shell("arm-none-eabi-objdump -h " + kElf));
    std::string line, stack;
    while (std::getline(headers, line))
        if (line.find(" .stack ") != std::string::npos) stack = line;
    std::istringstream f(stack);
    std::string idx, name, size, vma;
    f >> idx >> name >> size >> vma;
    // Compared as objdump prints them, eight hex digits without a prefix. If no .stack line was
    // found, both strings are empty and the checks fail.
    EXPECT_EQ(size, "00000100") << stack;
    EXPECT_EQ(vma, "20001884") << stack;
}

TEST(MainModule, DefinesMainAndLeavesExactlyFiveReferences) {
    const auto syms = Symbols(kBuild + "/Wrenfield.o");
    std::set<std::string> undefined, defined;
    // The set must match exactly, so one more call out of the module, even to a compiler support
    // routine, fails the test.
    for (const auto& [name, s] : syms) (s.type == 'U' ? undefined : defined).insert(name);
    EXPECT_EQ(undefined, (std::set<std::string>{"SysCtlClockSet", "Camera_Init", "DisableInterrupts",
                                                "Camera_Capture", "EnableInterrupts"}));
    EXPECT_EQ(Only(syms, "main").type, 'T');
    // The same code is linked into the image.
    const std::string obj = Shell("arm-none-eabi-objdump -d --section=.text.startup.main " + kBuild + "/Wrenfield.o");
    EXPECT_NE(obj.find("<main>:"), std::string::npos) << obj;
    // Only the sizes are compared, since linking fills in the call targets and so changes the
    // bytes.
    EXPECT_EQ(Only(Symbols(kElf), "main").size, Only(syms, "main").size);
}

TEST(WeakTraps, ADeviceTrapIsReplacedButACoreTrapIsNot) {
    const std::string gpioa = kBuild + "/test-images/image-override_gpioa.elf";
    const auto gsyms = Symbols(gpioa);
    const Symbol mine = Only(gsyms, "GPIOPortA_Handler");
    EXPECT_EQ(mine.type, 'T');
    // Entry 16 is the first device entry. The strong definition (T) has displaced the weak one
    // (W), leaving a single symbol for Only to find.
    EXPECT_EQ(VectorTable(gpioa)[16], mine.addr | 1u);

    const std::string nmi = kBuild + "/test-images/image-override_nmi.elf";
    const auto nsyms = Symbols(nmi);
    auto [a, b] = nsyms.equal_range("NMI_Handler");
    Symbol trap, module;
    // Two symbols share this name, so Only would fail here. The local one (t) is the trap and the
    // other is the module's function.
    for (auto it = a; it != b; ++it) (it->second.type == 't' ? trap : module) = it->second;
    ASSERT_EQ(module.type, 'T') << "the module's NMI_Handler is linked in";
    ASSERT_EQ(trap.type, 't');
    EXPECT_EQ(VectorTable(nmi)[2], trap.addr | 1u);
    EXPECT_NE(VectorTable(nmi)[2], module.addr | 1u);
}

// Instructions of a function, as "mnemonic operands" lines.
std::vector<std::string> Instructions(const std::string& file, const std::string& fn) {
    const std::string dis = Shell("arm-none-eabi-objdump -d --no-show-raw-insn " + file);
    std::vector<std::string> out;
    const std::string head = "<" + fn + ">:";
    // The header with its colon marks the definition; a call to the function shows the name
    // without it. A function that isn't found gives an empty result, which callers must tell apart
    // from a match.
    auto pos = dis.find(head);
    if (pos == std::string::npos) return out;
    std::istringstream in(dis.substr(pos + head.size()));
    std::string line;
    // Drops the rest of the header line. Without this the loop would meet an empty line first and
    // stop, as a blank line ends a function.
    std::getline(in, line);
    while (std::getline(in, line) && !line.empty()) {
        auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::string insn = line.substr(tab + 1);
        if (auto at = insn.find('@'); at != std::string::npos) insn = insn.substr(0, at);
        // Removes the symbolic form of a branch target, which contains the function's own name and
        // would make equal code differ. The numeric target stays.
        if (auto lt = insn.find(" <"); lt != std::string::npos) insn = insn.substr(0, lt);
        while (!insn.empty() && (insn.back() == ' ' || insn.back() == '\t')) insn.pop_back();
        for (auto& c : insn) if (c == '\t') c = ' ';
        if (insn == "nop") continue;  // alignment padding
        out.push_back(insn);
    }
    return out;
}

TEST(Helpers, EachIsItsCoreInstructionsAndAReturn) {
    // StartCritical reads PRIMASK before it masks interrupts, so r0 returns the earlier state,
    // which EndCritical takes back in r0. The comparison is exact: a pushed register or a changed
    // order fails.
    const struct { const char* fn; std::vector<std::string> code; } helpers[] = {
        {"DisableInterrupts", {"cpsid i", "bx lr"}},
        {"EnableInterrupts", {"cpsie i", "bx lr"}},
        {"StartCritical", {"mrs r0, PRIMASK", "cpsid i", "bx lr"}},
        {"EndCritical", {"msr PRIMASK, r0", "bx lr"}},
        {"WaitForInterrupt", {"wfi", "bx lr"}},
    };
    for (const auto& h : helpers) {
        SCOPED_TRACE(h.fn);
        EXPECT_EQ(Instructions(kElf, h.fn), h.code);
    }
}

TEST(Delay2, IsASubtractAndABranchBackOnARegister) {
    const auto code = Instructions(kElf, "Delay2");
    ASSERT_EQ(code.size(), 3u);
    EXPECT_EQ(code[0], "subs r0, #1");
    // Only the mnemonic is compared, because the target address depends on where the linker puts
    // the function.
    EXPECT_EQ(code[1].substr(0, 6), "bne.n ");
    EXPECT_EQ(code[2], "bx lr");
}

TEST(RegisterLayer, CompilesToTheSameInstructionsAsVolatilePointers) {
    const std::string obj = kBuild + "/test-images/reg_equivalence.o";
    const auto via_reg = Instructions(obj, "ViaReg");
    // Without this, two functions missing from the object would compare as equal empty lists.
    ASSERT_FALSE(via_reg.empty());
    EXPECT_EQ(via_reg, Instructions(obj, "ViaPointer"));
}

}  // namespace
