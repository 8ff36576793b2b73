// The one register table type of every device model on the bus, the
// System Control Space included: each model declares its registers once,
// as rows of Register, and finds, lists and names them through its
// RegisterTable. The register-access trace names registers from these
// tables alone, so a register added to a model's table is named there too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sim {

// How a register behaves on access.
enum class RegisterAccess : std::uint8_t {
    ReadWrite,
    ReadOnly,   // writes are dropped and logged (Issue::ReadOnly)
    WriteOnly,  // reads give 0 and are logged (Issue::WriteOnly)
};
// How far the model implements it.
enum class RegisterModel : std::uint8_t {
    Modelled,   // implemented
    Stored,     // known, not modelled: kept as written, read back, logged once (Issue::Unmodelled)
    ReadsZero,  // known, not modelled: reads 0, writes change nothing, logged once
};

// One register, or an array of `count` alike registers `stride` bytes apart
// (named NAME0, NAME1, ...). Field is where the model keeps it (a pointer to
// a member of the device; null: computed, or nothing kept); Effect is what a
// write does beyond storing it, in the device's own terms. Rows are written
// with designated initialisers; what a row leaves out takes the default.
template <class Field = std::nullptr_t, class Effect = std::uint8_t>
struct Register {
    std::uint32_t offset;
    const char* name;
    Field field = nullptr;
    std::uint32_t reset = 0;
    std::uint32_t writable = 0xFFFFFFFFu;  // the bits a write may set (others: reserved, logged)
    RegisterAccess access = RegisterAccess::ReadWrite;
    RegisterModel model = RegisterModel::Modelled;
    Effect effect{};
    std::uint16_t count = 1;
    std::uint16_t stride = 4;
};

template <class Row>
class RegisterTable {
public:
    template <std::size_t N>
    constexpr RegisterTable(const Row (&rows)[N]) : rows_(rows, N) {}

    constexpr std::span<const Row> rows() const { return rows_; }
    constexpr auto begin() const { return rows_.begin(); }
    constexpr auto end() const { return rows_.end(); }

    // The row holding the register at offset (null: none), and, for an
    // array, which of its registers that is.
    struct Found {
        const Row* row = nullptr;
        unsigned index = 0;
    };
    constexpr Found lookup(std::uint32_t offset) const {
        for (const Row& r : rows_) {
            const std::uint32_t d = offset - r.offset;
            if (d == 0) return {&r, 0};
            if (r.count > 1 && d < std::uint32_t(r.count) * r.stride && d % r.stride == 0) return {&r, d / r.stride};
        }
        return {};
    }
    constexpr const Row* find(std::uint32_t offset) const { return lookup(offset).row; }

private:
    std::span<const Row> rows_;
};

}  // namespace sim
