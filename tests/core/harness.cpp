/*
 * Turns assembly source into flash and SRAM images plus a symbol table, and puts them into a
 * simulated machine whose state can be captured for comparison. Source is wrapped in a prologue,
 * then assembled, linked and split by the ARM tools in a directory keyed by a hash of source and
 * base. Later builds of the same text read that directory and start no tool. Loading copies the
 * images into the bus memories before the core is reset.
 */
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace coretest {

namespace fs = std::filesystem;

// Throws on an unknown name, since 0 would pass for a real address.
std::uint32_t Program::sym(const std::string& name) const {
    auto it = symbols.find(name);
    if (it == symbols.end()) throw std::runtime_error("no symbol " + name);
    return it->second;
}

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void run_tool(const std::string& cmd, const fs::path& log) {
    std::string full = cmd + " >" + log.string() + " 2>&1";
    if (std::system(full.c_str()) != 0) throw std::runtime_error("tool failed: " + cmd + "\n" + read_file(log));
}

Program build(const std::string& source, std::uint32_t base) {
    std::size_t h = std::hash<std::string>{}(source + std::to_string(base));
    fs::path dir = fs::path(CORE_TEST_CACHE_DIR) / std::to_string(h);
    // The marker is the last file written, so a directory that has it holds the complete output.
    if (!fs::exists(dir / "done")) {
        // The process id keeps test processes building the same source at once out of each other's
        // files.
        fs::path tmp = fs::path(CORE_TEST_CACHE_DIR) / (std::to_string(h) + ".tmp" + std::to_string(::getpid()));
        fs::create_directories(tmp);
        std::ofstream(tmp / "p.s") << source;
        char ttext[64];
        std::snprintf(ttext, sizeof ttext, "0x%X", base);
        std::string d = tmp.string();
        run_tool("arm-none-eabi-as -mcpu=cortex-m3 -mthumb -o " + d + "/p.o " + d + "/p.s", tmp / "as.log");
        run_tool("arm-none-eabi-ld -Ttext=" + std::string(ttext) + " --section-start=.sram=0x20000000 -e _start -o " + d +
                     "/p.elf " + d + "/p.o",
                 tmp / "ld.log");
        run_tool("arm-none-eabi-objcopy -O binary -j .text " + d + "/p.elf " + d + "/text.bin", tmp / "oc1.log");
        run_tool("arm-none-eabi-objcopy -O binary -j .sram " + d + "/p.elf " + d + "/sram.bin", tmp / "oc2.log");
        run_tool("arm-none-eabi-nm " + d + "/p.elf > " + d + "/syms.txt; true", tmp / "nm.log");
        std::ofstream(tmp / "done") << "ok";
        std::error_code ec;
        // Renaming publishes the finished directory in one step. If another process got there
        // first, the rename fails, this copy is dropped and the other one is read below.
        fs::rename(tmp, dir, ec);
        if (ec) fs::remove_all(tmp);
    }
    Program p;
    std::string t = read_file(dir / "text.bin"), s = read_file(dir / "sram.bin");
    p.flash.assign(t.begin(), t.end());
    p.sram.assign(s.begin(), s.end());
    std::istringstream syms(read_file(dir / "syms.txt"));
    std::string line;
    while (std::getline(syms, line)) {
        std::istringstream ls(line);
        std::string addr, type, name;
        // Lines without an address, such as undefined symbols, yield fewer than three fields and
        // are skipped.
        if (ls >> addr >> type >> name) p.symbols[name] = std::uint32_t(std::stoul(addr, nullptr, 16));
    }
    // Images are copied to flash from address 0, so the gap is zero-filled: 6 bytes of code at
    // base 0x100 give 0x106 bytes.
    if (base) {  // raw programs: flash image starts at base
        std::vector<std::uint8_t> f(base + p.flash.size());
        std::copy(p.flash.begin(), p.flash.end(), f.begin() + base);
        p.flash = f;
    }
    return p;
}

}  // namespace

Program assemble(const std::string& body) {
    std::string src = ".syntax unified\n.cpu cortex-m3\n.thumb\n.text\n.global _start\n";
    src += "vectors:\n.word 0x20002000\n.word _start + 1\n";
    char line[96];
    for (int n = 2; n < 60; ++n) {
        std::snprintf(line, sizeof line, ".word V%d + 1\n", n);
        src += line;
    }
    src += body;
    // The defaults follow the body because .ifndef sees only labels already defined; .text leaves
    // whatever section the body ended in.
    src += "\n.text\n.balign 2\n";
    for (int n = 2; n < 60; ++n) {
        std::snprintf(line, sizeof line, ".ifndef V%d\nV%d: b V%d\n.endif\n", n, n, n);
        src += line;
    }
    return build(src, 0);
}

Program assemble_raw(const std::string& body, std::uint32_t base) {
    return build(".syntax unified\n.cpu cortex-m3\n.thumb\n.text\n.global _start\n_start:\n" + body + "\n", base);
}

Machine::Machine(const std::string& body) { load(assemble(body)); }

void Machine::load(const Program& p) {
    prog = p;
    // Clearing first keeps a shorter program from running into remains of the last one.
    bus.flash.fill(0);
    bus.sram.fill(0);
    std::copy(p.flash.begin(), p.flash.end(), bus.flash.begin());
    std::copy(p.sram.begin(), p.sram.end(), bus.sram.begin());
    cpu.reset();
}

std::uint32_t Machine::word(std::uint32_t addr) {
    std::uint32_t v = 0;
    cpu.read_memory(addr, &v, 4);
    return v;
}

// Without with_sram the SRAM vector stays empty, so compare only states captured with the same
// flag.
EndState end_state(Machine& m, sim::StopReason why, bool with_sram) {
    EndState s{why, m.clock.cycles, m.cpu.instructions(), {}, m.cpu.xpsr(), {}};
    for (unsigned r = 0; r < 16; ++r) s.regs[r] = m.r(r);
    if (with_sram) s.sram.assign(m.bus.sram.begin(), m.bus.sram.end());
    return s;
}

// Prints less than equality compares: r8 to r14, xPSR and SRAM can differ unseen.
void PrintTo(const EndState& s, std::ostream* os) {
    *os << "stop " << sim::to_string(s.why) << ", cycles " << s.cycles << ", instructions " << s.insns << ", pc 0x"
        << std::hex << s.regs[15] << ", r0-r7";
    for (unsigned r = 0; r < 8; ++r) *os << " " << s.regs[r];
    *os << std::dec;
}

}  // namespace coretest
