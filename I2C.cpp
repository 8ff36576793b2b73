// I2C0 master transmitter.
//
// Every wait polls I2CMCS without a time-out, and every test reads I2CMCS
// afresh (it is a status register that changes under our feet). After an
// error on a byte that is not the last, the transfer is ended with a STOP
// at once and the remaining bytes are never loaded.
#include "I2C.h"

#include "hw/lm3s811.h"

using namespace hw;
using namespace hw::i2c0;

namespace {

inline void WaitWhileBusy() {
    while (MCS.read() & MCS_BUSY) {
    }
}

inline unsigned long ErrorBits() { return MCS.read() & MCS_ERROR_BITS; }

// Loads a byte, commands it and waits for the command to finish.
inline void SendByte(unsigned char data, unsigned long command) {
    MDR.write(data);
    MCS.write(command);
    WaitWhileBusy();
}

// The address phase common to every send: wait for a previous transfer
// (or its STOP) to finish, then address the slave for writing.
inline void Address(unsigned char slave) {
    WaitWhileBusy();
    MSA.write((slave << 1) & 0xFE);
}

// Error test after a byte that is not the last.
inline bool Failed() { return ErrorBits() != 0; }

// Ends a failed transfer: commands the STOP and returns the status read
// right after it, without waiting for the STOP to go out.
inline unsigned long Abort() {
    MCS.write(MCS_STOP);
    return ErrorBits();
}

}  // namespace

extern "C" void I2C_Init(void) {
    sysctl::RCGC1.set(sysctl::RCGC1_I2C0);
    sysctl::RCGC2.set(sysctl::RCGC2_GPIOB);
    volatile unsigned long delay = sysctl::RCGC2.read();
    (void)delay;

    GPIOB.AFSEL().set(PB2 | PB3);  // PB2 = SCL, PB3 = SDA
    GPIOB.ODR().set(PB2 | PB3);    // open drain
    GPIOB.DEN().set(PB2 | PB3);

    MCR.write(MCR_MFE);
    MTPR.write(0x18);  // SCL period 20 x (1 + 24) = 500 system clocks: 100 kHz at 50 MHz
}

extern "C" unsigned long I2C_Send1(unsigned char slave, unsigned char data1) {
    Address(slave);
    SendByte(data1, MCS_START | MCS_RUN | MCS_STOP);
    return ErrorBits();
}

extern "C" unsigned long I2C_Send2(unsigned char slave, unsigned char data1, unsigned char data2) {
    Address(slave);
    SendByte(data1, MCS_START | MCS_RUN);
    if (Failed()) return Abort();
    SendByte(data2, MCS_RUN | MCS_STOP);
    return ErrorBits();
}

extern "C" unsigned long I2C_Send3(unsigned char slave, unsigned char data1, unsigned char data2,
                                   unsigned char data3) {
    Address(slave);
    SendByte(data1, MCS_START | MCS_RUN);
    if (Failed()) return Abort();
    SendByte(data2, MCS_RUN);
    if (Failed()) return Abort();
    SendByte(data3, MCS_RUN | MCS_STOP);
    return ErrorBits();
}
