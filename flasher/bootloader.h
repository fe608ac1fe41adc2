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

// Held by sysBootloaderFd while an opener of the bootloader channel waits for
// open(2). An interrupt that comes before the new descriptor is stored finds
// it, leaves -1 in its place, and the opener then closes the descriptor
// itself: the interrupt is not lost in the gap.
inline constexpr int kChannelOpening = -2;

// For the openers of the bootloader channel, after they stored
// kChannelOpening and called open(2): stores `fd` in sysBootloaderFd and
// returns it, unless the interrupt handler closed the channel meanwhile; then
// closes `fd` (when it is one) and returns -1. errno is kept.
int AdoptBootloaderChannel(int fd);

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

// Opens `path`, takes it for this process alone (an exclusive flock: a
// second flasher on the same bus is refused before it sends a byte) and binds
// it to the bootloader address (0x41, or the address of another part's
// bootloader); the descriptor is also left in sysBootloaderFd. Returns the
// descriptor or -1 (after a complaint in the log for a failed open or bind,
// and a hint on standard error).
int OpenI2C(const char* path, int address = kBootloaderAddress);

// Opens `path` and binds it to `address`. Returns the descriptor or -1
// (after a complaint and a hint). Does not touch sysBootloaderFd.
int OpenAppI2C(const char* path, int address);

// Whether a device acknowledges `address` on the application channel `fd`
// (bound to it), probed as i2cdetect probes: a quick write (the address
// alone, no data), or a one-byte read at 0x30-0x37 and 0x50-0x5f, where a
// quick write could disturb an EEPROM or a write-only chip. One transfer;
// prints nothing.
bool ProbeAddress(int fd, uint8_t address);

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
inline constexpr int kGetUnanswered = -1;
inline constexpr int kGetRefused = -2;

// Whether a command of this run went without its answer: a single ACK read
// or a polled ACK wait that found nothing, a reply or data read that brought
// nothing. The bootloader may still be busy with that command (an erase) or
// wait in the middle of it; AN4221 has the master wait for a command's
// answer before the next command, so nothing more may be sent to it.
bool CommandUnanswered();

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
// included). With pos below 1 there is no such byte, and nothing is written.
void calcFcs(uint8_t* buf, int pos);

// ---------------------------------------------------------------------------
// Memory commands
//
// Read Memory, Write Memory, Extended Erase and Go. Each call starts with an
// input flush, is complete in itself and never retries; the first step that
// fails ends it and nothing further is written.

// Result codes of the memory commands. The same number names the same step
// in all four; the "second frame" is the address frame, or the page-count
// frame of an Extended Erase with a page list (Go and the special erase have
// no single ACK read there and never give -3 or -4).
inline constexpr int kMemNoReplyToCommand = -1;      // nothing read after the command frame
inline constexpr int kMemCommandRefused = -2;        // byte after the command frame not the ACK
inline constexpr int kMemNoReplyToSecondFrame = -3;  // nothing read after the second frame
inline constexpr int kMemSecondFrameRefused = -4;    // byte after the second frame not the ACK
inline constexpr int kMemFinalAckTimeout = -5;       // polled ACK wait after the last frame gave up
inline constexpr int kMemFinalAckRefused = -6;       // it ended in a refusal ("no ack %x")
inline constexpr int kMemDataReadShort = -7;         // Read Memory's data read short or failed
// Our own bound: a byte count outside 1..256 (it travels as n - 1 in one
// byte) or a page list longer than 499 entries (2 x 499 + 1 bytes fill the
// erase frame buffer). Refused before anything is sent, flush included.
inline constexpr int kMemOutOfRange = -8;

inline constexpr int kMemMaxTransferBytes = 256;  // largest n of one Read or Write Memory
inline constexpr int kMemMaxErasePages = 499;     // longest page list of one Extended Erase

// Reads n bytes (1..256) at address into buffer with one read transfer and
// prints "mem data read %d, %d" with n and that read's result. Returns n, or
// -1..-7, or -8 for n out of range.
int ReadMemory(uint32_t address, uint8_t* buffer, int n);

// Read Memory as above, printing nothing (neither its "mem data read" line
// nor a "no ack" line): the reads that a run makes beside its log, of the
// chip's flash size and of a vector table it checks before starting it.
int ReadMemoryQuietly(uint32_t address, uint8_t* buffer, int n);

// Writes the n bytes (1..256) of data at address. Returns 0, or -1..-6, or
// -8 for n out of range.
int WriteMemory(uint32_t address, const uint8_t* data, int n);

// Erases the count pages listed in pages, or, with count 0 or less, sends
// the 16-bit special code in pages[0] (0xffff: mass erase). Returns 0, or
// -1..-6, or -8 for more than 499 pages.
int ExtendedEraseMemory(const uint16_t* pages, int count);

// Starts the code at address. Returns 0, or -1, -2, -5, -6.
int GoCommand(uint32_t address);

// ---------------------------------------------------------------------------
// Service commands and serial channel

// Get Version: opcode 0x01 and its complement in two one-byte writes (10 ms
// apart, then 50 ms), the ACK and a count byte (ReceiveByteNum), then that
// many bytes in one read. Returns the first of them, also kept in blVersion;
// -1 on every failure (blVersion keeps its value), including a count of 0 and
// a read that gives no byte.
int GetVerReadProtection();

// Get ID: as Get Version with opcode 0x02 (1 ms between the writes, then
// 10 ms); the first reply byte goes to chipID.
int GetID();

// Get ID as AN4221 gives it on I2C: the command frame 0x02 0xfd in one
// write (not GetID's two one-byte writes, after a refusal of which the
// bootloader would take the complement for a new command), 10 ms, the ACK,
// the count byte N (one less than the bytes that follow), the N + 1 bytes of
// the product ID in one read, most significant first, and the closing ACK.
// Prints nothing and leaves chipID alone.
// Returns the product ID (0x448 for STM32F07x), or one of these:
inline constexpr int kProductIdNoReply = -1;       // no byte after the command
inline constexpr int kProductIdRefused = -2;       // the command refused
inline constexpr int kProductIdNoCount = -3;       // no count byte
inline constexpr int kProductIdReplyShort = -4;    // fewer than 2 ID bytes, or the read failed
inline constexpr int kProductIdNoClosingAck = -5;  // no byte after the ID
inline constexpr int kProductIdClosingRefused = -6;
int GetProductId();

// Write Unprotect: 0x73 and 0x8c by SendByte, 10 ms, a single ACK read, then
// a polled ACK wait (10 ms pauses) for the second reply. Returns 0, or -1 (no
// first reply), -2 (refused), -5 (no second reply), -6 (second reply refused,
// after "no ack %x").
int WriteUnprotect();

// How long Readout Unprotect waits for its second reply, which the device
// sends once it has erased its whole flash. Chips that erase in 2 KiB pages
// have at most 1 MiB of flash, 512 pages; at the 50 ms per page that this
// client allows Extended Erase, erasing them page by page would take 25.6 s.
// A mass erase takes a few tens of milliseconds, so 30 s leaves a wide margin
// even for a slow chip and still ends the wait on one that never answers.
inline constexpr uint32_t kReadoutUnprotectWaitUs = 30000000;
// Result of Readout Unprotect when the wait ends with no second reply.
inline constexpr int kReadoutUnprotectTimedOut = -4;

// Readout Unprotect: 0x92 and 0x6d by SendByte, 10 ms, a single ACK read,
// then reads for the second reply until one gives a byte or the wait above
// runs out. Returns 0 after "readout unprotect success, mem erased ", or -1
// (no first reply), -2 (refused), -3 (second reply refused, after "no ack
// erase failed %x"), -4 (no second reply within the wait; nothing printed).
int ReadoutUnprotect();

// Opens a serial device as the bootloader channel: the descriptor (or -1)
// goes to sysBootloaderFd, overwriting whatever was there. The line is set to
// 38400 baud, 8 data bits, even parity (as the STM32 serial bootloader
// frames its bytes), one stop bit, RTS/CTS, no output or local processing;
// the input modes that would change or swallow bytes are cleared, the other
// input modes and the control characters stay as the device had them. Returns
// the descriptor, or -1 after the system error line (stderr) and
// "%s open failed".
int OpenUart(const char* path);

// The serial start byte 0x7f by SendByte, then a polled ACK wait (1 ms
// pauses). Returns 0 after "started", -5 after "start error, ACK timeout",
// -6 after "error starting bootloader no ACK  %d" with the byte.
int Start();

// Writes `count` bytes in chunks of at most 8. Each chunk is given the time
// it takes on the line before the output flush, so that the flush finds
// nothing of it left to discard; then the line rests 5 ms.
void UartSend(const uint8_t* data, uint8_t count);
