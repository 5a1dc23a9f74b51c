// Client of the STM32 system bootloader's USART protocol (ST AN3155): the
// commands the firmware update needs, over a SerialIo transport.
#pragma once

#include <cstdint>

class SerialIo;

// Result of every bootloader command; 0 is success.
enum BootResult : int {
    BootOk = 0,
    BootOpenFailed = 1,    // openPort could not open the serial port
    BootProtocolError = 2, // an answer byte was missing or not the one expected
    BootNoSync = 3,        // the synchronisation byte got neither ACK nor NACK
    BootNotOpen = 5,       // called before openPort created a transport
    BootStopped = 6,       // writeMemory stopped early by its progress hook
};

class Stm32Bootload {
public:
    static constexpr uint8_t Ack = 0x79;
    static constexpr uint8_t Nack = 0x1F;
    static constexpr uint8_t SyncByte = 0x7F;

    static constexpr uint8_t CmdGet = 0x00;
    static constexpr uint8_t CmdGetId = 0x02;
    static constexpr uint8_t CmdGo = 0x21;
    static constexpr uint8_t CmdWriteMemory = 0x31;
    static constexpr uint8_t CmdErase = 0x43;
    static constexpr uint8_t CmdExtendedErase = 0x44;
    static constexpr uint8_t CmdWriteUnprotect = 0x73;

    static constexpr uint32_t DefaultTimeoutMs = 2000;
    static constexpr uint32_t ExtendedEraseTimeoutMs = 10000;
    static constexpr uint32_t MaxBlock = 256;

    Stm32Bootload() = default;
    // Deletes the transport, which closes the port.
    ~Stm32Bootload();

    Stm32Bootload(const Stm32Bootload &) = delete;
    Stm32Bootload &operator=(const Stm32Bootload &) = delete;

    // Opens the port at 115200 baud 8E1 and synchronises. A transport from an
    // earlier call is deleted first.
    BootResult openPort(const char *portName);
    BootResult sync();
    // The bootloader version, split into its two nibbles. Either output may be null.
    BootResult get(uint8_t *major, uint8_t *minor);
    BootResult getId(uint16_t *productId);
    // Removes the write protection; the device resets, so this synchronises again.
    BootResult writeUnprotect();
    // count 0xFF or no page list: global erase. Otherwise the list holds
    // count + 1 page numbers.
    BootResult erase(uint8_t count, const uint8_t *pages = nullptr);
    // Mass erase with EXTENDED ERASE.
    BootResult extendedErase();
    // Writes length bytes from address on, in blocks of up to 256 bytes,
    // calling progress() after every acknowledged block.
    BootResult writeMemory(uint32_t address, const uint8_t *data, uint32_t length);
    BootResult go(uint32_t address);

    // Wire operations.
    BootResult sendCommand(uint8_t command);
    BootResult sendWithChecksum(const uint8_t *bytes, unsigned count, uint8_t initial);
    BootResult sendAddress(uint32_t address);
    // One answer byte, or 0xFF when none arrives within timeoutMs.
    uint8_t readByte();

    // Write progress, 0 to 100; returns true to go on.
    virtual bool progress(double percent);

    SerialIo *io = nullptr;
    uint32_t timeoutMs = DefaultTimeoutMs;

private:
    BootResult expect(uint8_t wanted);
};
