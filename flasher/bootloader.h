// The bootloader client: the two I2C channels to the board's microcontroller
// and the commands of the STM32 system-memory bootloader (ST AN4221 over I2C,
// AN3155 over a serial line).
//
// Conventions: plain functions over module-level state; every fallible
// operation returns an int result code, 0 or more for success and a small
// negative number that names the step that failed. Protocol bytes are
// unsigned 8-bit values and are never sign-extended.
#pragma once

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>

// ---------------------------------------------------------------------------
// Constants of the link

inline constexpr const char* kI2cBusPath = "/dev/i2c-1";
inline constexpr int kBootloaderAddress = 0x41;   // 7-bit I2C address of the system bootloader
inline constexpr uint8_t kAck = 0x79;             // every other byte where an ACK is due is a refusal
inline constexpr uint8_t kGetOpcode = 0x00;
inline constexpr int kGetReplyLength = 13;        // count byte, version, command codes
inline constexpr int kPolledAckRetries = 200;     // reads after the first one of a polled ACK wait
inline constexpr uint32_t kGetWaitPauseUs = 10000;
inline constexpr uint32_t kSendBytePauseUs = 500;
inline constexpr std::size_t kReceiveBufferSize = 1024;

// ---------------------------------------------------------------------------
// Module state

// The bootloader channel. Every bootloader operation reads it afresh at each
// use. The interrupt handler may close the channel at any moment and then
// stores -1, so that no later exchange can reach a file that reused the
// descriptor number; hence an atomic (lock-free, safe in a signal handler).
extern std::atomic<int> sysBootloaderFd;
static_assert(std::atomic<int>::is_always_lock_free);

// The application channel: bound to the running firmware, used only for the
// entry request.
extern int appI2CFd;

// Receive buffer: the Get reply, and the lines of the flash dump.
extern std::array<uint8_t, kReceiveBufferSize> rcvData;

// Results for the caller of Get Version and Get ID.
extern uint8_t blVersion;
extern uint8_t chipID;

// Set to 1 by the interrupt handler; records that an interrupt was handled.
extern volatile std::sig_atomic_t destroy_flag;

// ---------------------------------------------------------------------------
// Channels

// Opens `path` and binds it to the bootloader address; the descriptor is also
// left in sysBootloaderFd. Returns the descriptor or -1 (after a complaint).
int OpenI2C(const char* path);

// Opens `path` and binds it to `address`. Returns the descriptor or -1
// (after a complaint). Does not touch sysBootloaderFd.
int OpenAppI2C(const char* path, int address);

// Output flush and close of the bootloader channel, which is then marked
// closed (-1). Safe in a signal handler; does nothing on a closed channel.
void ClosePort();

// Close of the bootloader channel without a flush; marks it closed.
void CloseI2C();

// ---------------------------------------------------------------------------
// The Get exchange and single-byte operations

// Writes the Get command frame 0x00 0xFF. Returns the write's result (2 or -1).
int SendGetCmd();

// Reads the Get reply into buf (at least 13 bytes). Returns the count byte N
// (0..255), or -1 (no answer), -2 (refused), -4 (reply short), -5 (no closing
// byte), -6 (closing byte refused).
int Receive(uint8_t* buf);

// Reads one byte and reports it. Returns 0x79 (121), or -5 (no byte), -6 (refusal).
int ReceiveACK();

// Single ACK read, then the count byte. Returns N (0..255), or -1 (no ACK
// byte), -2 (refusal), -3 (no count byte).
int ReceiveByteNum();

// Writes one byte, then pauses 500 us. Returns the write's result (1 or -1).
int SendByte(uint8_t byte);

// XOR of data[0..len-1]; 0 for len <= 0.
int GetCheckSum(const uint8_t* data, int len);

// Stores at buf[pos-1] the XOR of buf[1..pos-1] (the byte it replaces
// included). pos must be at least 1.
void calcFcs(uint8_t* buf, int pos);
