// The translating engine: basic blocks of Thumb-2 turned into x86-64 code
// that does what the interpreter's fast loop does for them, with the
// bookkeeping (cycle sums, pipelining, address stalls, refills, the
// instruction count) worked out when the block is translated, from the same
// decoded entries and rules (core.h, cycles.h) the interpreter uses.
//
// A block runs from the fast loop (Core::inner_loop) when its start is hot
// and the time up to its first call-out fits before `until`. What a block
// holds:
//   - inline code for data processing with an immediate, a register or a
//     register shifted by a constant (flags from the host's), MOVW/MOVT,
//     aligned loads of flash and SRAM and stores to SRAM through the direct
//     path (any other address leaves the block before the instruction, and
//     the interpreter runs it), and a direct branch or compare-and-branch
//     that ends the block;
//   - a call of the interpreter's own executor, with pc, cycles, icount and
//     insn_start written back first, for everything else. The block goes on
//     after it only when it fell through, nothing asked for attention, the
//     time left fits, and no decoded entry was reset (code written, a
//     breakpoint).
// Loads and stores are inline only behind an inline instruction of the same
// block, where the pipelining and stall rules are known at translate time.
// Any reset of a decoded entry (Core::code_epoch) drops every block.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "../core.h"

namespace sim::core::jit {

struct Block {
    using Code = std::uint32_t (*)(Core*);
    Code code = nullptr;
    std::uint32_t span = 0;  // cycles from the block's start to the start of its first call-out or last instruction
    std::uint32_t start = 0, insns = 0;
    const std::uint8_t* entry = nullptr;  // where a block chained to this one goes on (its prologue done)
    const std::uint8_t* bytes = nullptr;  // the emitted code, for a look at it
    std::size_t size = 0;
};

// Whether this build has the translator (x86-64 hosts only).
bool available();

class Translator;

class Engine {
public:
    explicit Engine(Core& core);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The block that starts at p, translated once p has been reached often
    // enough; null: the interpreter runs the instruction.
    const Block* block_at(std::uint32_t p) {
        if (core_.code_epoch != epoch_) [[unlikely]] flush();
        std::uint32_t i;
        if (p < kFlashSize) i = p >> 1;
        else if (p - kSramBase < kSramSize) i = (kFlashSize + (p - kSramBase)) >> 1;
        else return nullptr;
        Slot& s = slots_[i];
        if (s.block) [[likely]] return s.block;
        if (s.heat >= kNever) return nullptr;
        if (++s.heat < kHot) return nullptr;
        return translate(p, s);
    }
    // A block's calls of the interpreter's executors cannot let a C++
    // exception pass through the translated code (it has no unwind
    // tables): the call catches it and returns kThrown, the block returns
    // it, and the fast loop throws it again with rethrow(), the state left
    // as the executor left it.
    static constexpr std::uint32_t kThrown = 0xFFFFFFFF;  // odd: never an instruction's address
    void hold(std::exception_ptr e) { thrown_ = std::move(e); }
    [[noreturn]] void rethrow() {
        std::exception_ptr e = std::move(thrown_);
        thrown_ = nullptr;
        std::rethrow_exception(e);
    }
    // The block starting at p if there is one (tests, the disassembly).
    const Block* find(std::uint32_t p) const;
    std::size_t blocks() const { return blocks_.size(); }
    const Block& block(std::size_t i) const { return *blocks_[i]; }
    // Where the block at p is kept (null: p is not in flash or SRAM): a
    // block's exit to p reads it to go straight on to that block.
    const Block* const* slot_of(std::uint32_t p) const {
        if (p < kFlashSize) return &slots_[p >> 1].block;
        if (p - kSramBase < kSramSize) return &slots_[(kFlashSize + (p - kSramBase)) >> 1].block;
        return nullptr;
    }

private:
    static constexpr std::uint8_t kHot = 2, kNever = 0xFF;
    struct Slot {
        const Block* block = nullptr;
        std::uint8_t heat = 0;
    };
    const Block* translate(std::uint32_t p, Slot& s);
    void flush();

    Core& core_;
    std::uint64_t epoch_ = 0;
    std::vector<Slot> slots_;
    std::vector<std::unique_ptr<Block>> blocks_;
    std::unique_ptr<Translator> tr_;
    std::exception_ptr thrown_;
};

}  // namespace sim::core::jit
