// I2C0 master transmitter on PB2 (SCL) and PB3 (SDA), 100 kHz.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void I2C_Init(void);

// One complete transfer each, START to STOP. The result is the master's
// error bits (status AND 0x0E: ERROR, ADRACK, DATACK); 0 means the slave
// acknowledged its address and every byte.
unsigned long I2C_Send1(unsigned char slave, unsigned char data1);
unsigned long I2C_Send2(unsigned char slave, unsigned char data1, unsigned char data2);
unsigned long I2C_Send3(unsigned char slave, unsigned char data1, unsigned char data2,
                        unsigned char data3);

#ifdef __cplusplus
}
#endif
