// The board's I2C bus: two open-drain wires (SCL and SDA, on the pads of the pin
// table, pulled up), the master of the I2C0 unit, and the slaves attached to it.
//
// The master tells the bus what it sends; each slave answers through the
// I2cSlave interface (acknowledge, data, clock stretching). The bus keeps:
//   - the wire levels as two Waveforms (the wired-AND of master and
//     slaves, acknowledge bits included), for the pads and a VCD;
//   - bit events: every change of SCL or SDA with its time;
//   - the transfer log: one entry per transfer from START to STOP (or to a
//     repeated START), with a callback when each one closes.
// Times are computed when the master's command is written; a command that
// lies in the future is recorded at once with its future times.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/common/clock.h"
#include "sim/signal/lines.h"
#include "sim/signal/waveform.h"

namespace sim::signal {

class I2cSlave {
public:
    virtual ~I2cSlave() = default;
    virtual std::string name() const = 0;
    // After a START, every slave sees the address byte; true acknowledges
    // it, and that slave takes part in the transfer until the STOP.
    virtual bool on_address(std::uint8_t address7, bool read, Ticks t) = 0;
    // A data byte from the master (slave receiver); true acknowledges it.
    // index: 1 for the first data byte of the transfer.
    virtual bool on_write(std::uint8_t byte, unsigned index, Ticks t) = 0;
    // A data byte for the master (slave transmitter).
    virtual std::uint8_t on_read(unsigned index, Ticks t) { (void)index; (void)t; return 0xFF; }
    virtual void on_stop(Ticks t) { (void)t; }
    // Ticks this slave holds SCL low before the acknowledge clock of byte
    // `index` (0 = the address byte) rises: 0 none, kNever for ever.
    virtual Ticks stretch(unsigned index, Ticks t) { (void)index; (void)t; return 0; }
};

// A transfer as seen on the wires.
struct I2cTransfer {
    std::uint8_t address = 0;  // 7-bit
    bool read = false;
    bool address_ack = false;
    std::vector<std::uint8_t> data;
    std::vector<bool> ack;     // per data byte: acknowledged (by the slave, or by the master when reading)
    bool stop = false;         // ended with a STOP (false: repeated START, or still open)
    Ticks start = 0, end = 0;  // START condition, and the end of the STOP (or of the last byte)
};

struct BitEvent {
    Ticks time;
    bool scl, sda;  // the wire levels from `time` on
    bool operator==(const BitEvent&) const = default;
};

// The knobs of a scripted slave. Bytes of a transfer count from 0 (the
// address byte); 1 is the first data byte. Every refusal and stretch holds
// in every transfer (transfer -1) or in one only (0-based, in the order the
// slave was addressed); any number of them combine.
struct SlaveBehaviour {
    bool present = true;  // false: never answers (its address is not acknowledged)
    struct Refusal {      // byte not acknowledged (byte 0: the address)
        unsigned byte = 0;
        int transfer = -1;
    };
    struct Stretch {      // SCL held low at a byte for `ticks` (kNever: for ever)
        unsigned byte = 0;
        Ticks ticks = 0;
        int transfer = -1;
    };
    std::vector<Refusal> refusals;
    std::vector<Stretch> stretches;

    bool refuses(unsigned byte, int transfer) const;
    // How long SCL is held at a byte: the longest stretch that holds there (0: none).
    Ticks stretch(unsigned byte, int transfer) const;
};

// A slave at a fixed address that acknowledges what it is told to and
// records every transfer addressed to it.
class RecordingSlave : public I2cSlave {
public:
    explicit RecordingSlave(std::uint8_t address7, SlaveBehaviour behaviour = {}, std::string name = "");
    std::string name() const override { return name_; }
    bool on_address(std::uint8_t address7, bool read, Ticks t) override;
    bool on_write(std::uint8_t byte, unsigned index, Ticks t) override;
    std::uint8_t on_read(unsigned index, Ticks t) final;
    void on_stop(Ticks t) override;
    Ticks stretch(unsigned index, Ticks t) override;

    SlaveBehaviour& behaviour() { return behaviour_; }
    std::uint8_t address() const { return address_; }
    // Transfers addressed to this slave (acknowledged or not), in order.
    const std::vector<I2cTransfer>& transfers() const { return transfers_; }
    // Bytes handed out when the master reads (repeats the last one).
    void set_read_data(std::vector<std::uint8_t> bytes) { read_data_ = std::move(bytes); }

protected:
    // Hooks for a slave with contents (the camera): received() sees each
    // data byte this slave acknowledged, supply() gives each byte the
    // master reads (default: the set_read_data() bytes, 0xFF without).
    virtual void received(std::uint8_t byte, unsigned index, Ticks t) { (void)byte; (void)index; (void)t; }
    virtual std::uint8_t supply(unsigned index, Ticks t);
    virtual bool accepts(Ticks t) const { (void)t; return true; }  // extra condition to acknowledge
    SlaveBehaviour behaviour_;

private:
    std::uint8_t address_;
    std::string name_;
    std::vector<I2cTransfer> transfers_;
    std::vector<std::uint8_t> read_data_;
    bool in_transfer_ = false;  // addressed since the last START
    bool acked_ = false;        // and acknowledged
    int transfer_count_ = 0;
};

class I2cBus {
public:
    I2cBus();
    I2cBus(const I2cBus&) = delete;  // its wires' line source points back at it
    I2cBus& operator=(const I2cBus&) = delete;

    void attach(I2cSlave* slave);
    void detach(I2cSlave* slave);
    void clear();  // forgets events, transfers, and the wires' history
    // See Waveform::forget_before (nothing changes in an ordinary run).
    void forget_wires_before(Ticks t) {
        scl_.forget_before(t);
        sda_.forget_before(t);
    }

    // --- master side (the I2C0 unit) ---
    struct ByteResult {
        bool ack = false;
        std::uint8_t data = 0xFF;  // for a read
        Ticks stretch = 0;         // by the slaves, before the acknowledge clock
    };
    // t: the START condition (SDA falls while SCL is high). A START while a
    // transfer is open is a repeated START and closes that transfer.
    void start(Ticks t);
    // A byte on the wires; t is the time of its acknowledge bit, when the
    // slaves decide. The address byte holds the 7-bit address and R/W.
    ByteResult address(std::uint8_t byte, Ticks t);
    ByteResult write(std::uint8_t byte, Ticks t);
    ByteResult read(bool master_ack, Ticks t);
    // The end of the last byte on the wires (for the transfer log).
    void byte_done(Ticks t);
    // The STOP condition, complete at t: closes the transfer.
    void stop(Ticks t);
    // Records wire levels from t on (the master calls this for every edge it
    // computes; levels are the wired-AND it resolved).
    void drive(Ticks t, bool scl, bool sda);
    // The last byte's acknowledge (or received data) as the wires showed
    // it, where a pad driven push-pull overruled the slaves' answer.
    void overruled(bool address_byte, bool ack, std::uint8_t data);

    // --- the wires as lines that pads read (line 0 SCL, line 1 SDA) ---
    OutputLine scl_line() { return {&wires_, 0, "SCL"}; }
    OutputLine sda_line() { return {&wires_, 1, "SDA"}; }

    // --- observers ---
    const Waveform& scl() const { return scl_; }
    const Waveform& sda() const { return sda_; }
    const std::vector<BitEvent>& events() const { return events_; }
    // Closed transfers, in order.
    const std::vector<I2cTransfer>& transfers() const { return transfers_; }
    // A transfer that has started and not yet ended (after a stretch for ever).
    std::optional<I2cTransfer> open_transfer() const;
    // Called as each transfer closes (at the command that ends it).
    void on_transfer(std::function<void(const I2cTransfer&)> callback) { callback_ = std::move(callback); }
    // Keep bit events (default on); the wires' Waveforms are kept always.
    void set_record_events(bool on) { record_events_ = on; }

private:
    class Wires final : public LineSource {
    public:
        explicit Wires(const I2cBus& bus) : bus_(bus) {}
        std::uint8_t driven() const override { return 0x03; }
        std::uint8_t read(std::uint8_t mask, Ticks t) override { return peek(mask, t); }
        std::uint8_t peek(std::uint8_t mask, Ticks t) const override;
        Ticks next_change(std::uint8_t mask, Ticks t) const override;

    private:
        const I2cBus& bus_;
    };
    void close(bool stop, Ticks end);
    Wires wires_{*this};
    std::vector<I2cSlave*> slaves_;
    std::vector<I2cSlave*> active_;
    Waveform scl_{true}, sda_{true};
    std::vector<BitEvent> events_;
    std::vector<I2cTransfer> transfers_;
    std::optional<I2cTransfer> current_;
    std::function<void(const I2cTransfer&)> callback_;
    unsigned byte_index_ = 0;
    bool record_events_ = true;
    bool scl_level_ = true, sda_level_ = true;
};

}  // namespace sim::signal
