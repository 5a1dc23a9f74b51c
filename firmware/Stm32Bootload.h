// Client of the STM32 system bootloader's USART protocol (ST AN3155): the
// commands the firmware update needs, over a SerialIo transport.
#pragma once

#include <cstdint>
#include <vector>

class SerialIo;

// Result of every bootloader command; 0 is success.
enum BootResult : int {
    BootOk = 0,
    BootOpenFailed = 1,    // openPort could not open the serial port
    BootProtocolError = 2, // an answer byte was missing or not the one expected
    BootNoSync = 3,        // the synchronisation byte got neither ACK nor NACK
    BootNotOpen = 5,       // called before openPort created a transport
    BootStopped = 6,       // writeMemory or verifyMemory stopped early by its progress hook
    BootVerifyFailed = 7,  // verifyMemory read back something other than the data
    BootUnsupported = 8,   // the bootloader does not offer a command that is needed
};

class Stm32Bootload {
public:
    static constexpr uint8_t Ack = 0x79;
    static constexpr uint8_t Nack = 0x1F;
    static constexpr uint8_t SyncByte = 0x7F;

    static constexpr uint8_t CmdGet = 0x00;
    static constexpr uint8_t CmdGetId = 0x02;
    static constexpr uint8_t CmdReadMemory = 0x11;
    static constexpr uint8_t CmdGo = 0x21;
    static constexpr uint8_t CmdWriteMemory = 0x31;
    static constexpr uint8_t CmdErase = 0x43;
    static constexpr uint8_t CmdExtendedErase = 0x44;
    static constexpr uint8_t CmdWriteUnprotect = 0x73;

    static constexpr uint32_t DefaultTimeoutMs = 2000;
    // A mass erase of a 1 MiB STM32F4 takes 8 to 30 s.
    static constexpr uint32_t ExtendedEraseTimeoutMs = 40000;
    static constexpr uint32_t MaxBlock = 256;

    Stm32Bootload() = default;
    // Deletes the transport, which closes the port.
    ~Stm32Bootload();

    Stm32Bootload(const Stm32Bootload &) = delete;
    Stm32Bootload &operator=(const Stm32Bootload &) = delete;

    // Opens the port at 115200 baud 8E1 and synchronises. A transport from an
    // earlier call is deleted first.
    BootResult openPort(const char *portName);
    // Sends 0x7F; when no answer comes, a second one. A bootloader that is
    // already synchronised (an earlier run ended after synchronising) takes
    // the first as a command byte and answers the second, which cannot be
    // its complement, with NACK; so NACK counts as synchronised.
    BootResult sync();
    // The bootloader version, split into its two nibbles. Either output may
    // be null. Remembers the command codes the bootloader offers.
    BootResult get(uint8_t *major, uint8_t *minor);
    // Whether the last successful get() listed the command.
    bool offers(uint8_t command) const;
    BootResult getId(uint16_t *productId);
    // Removes the write protection; the device resets, so this synchronises again.
    BootResult writeUnprotect();
    // count 0xFF or no page list: global erase. Otherwise the list holds
    // count + 1 page numbers.
    BootResult erase(uint8_t count, const uint8_t *pages = nullptr);
    // Mass erase with EXTENDED ERASE; its acknowledgement is awaited for up to
    // ExtendedEraseTimeoutMs.
    BootResult extendedErase();
    // Erases the whole flash with the erase command the bootloader offers
    // (calling get() first when it has not run): ERASE when listed, else
    // EXTENDED ERASE. BootUnsupported when it offers neither.
    BootResult eraseAll();
    // Writes length bytes from address on, in blocks of up to 256 bytes,
    // calling progress() after every acknowledged block. Only whole, aligned
    // words go out: the bytes around the data that fill its first and last
    // words are 0xFF, which leaves erased flash as it is.
    BootResult writeMemory(uint32_t address, const uint8_t *data, uint32_t length);
    // READ MEMORY of length bytes (1 to 256) from address into out.
    BootResult readMemory(uint32_t address, uint8_t *out, uint32_t length);
    // Reads length bytes from address on back, in blocks of up to 256 bytes,
    // and compares them with data, calling progress() after every block.
    // BootVerifyFailed when they differ; BootProtocolError when a read was
    // refused or cut short. In both cases *where (when given) is set to the
    // first differing address, or to the start of the block that could not
    // be read.
    BootResult verifyMemory(uint32_t address, const uint8_t *data, uint32_t length, uint32_t *where = nullptr);
    BootResult go(uint32_t address);

    // Wire operations.
    BootResult sendCommand(uint8_t command);
    BootResult sendWithChecksum(const uint8_t *bytes, unsigned count, uint8_t initial);
    BootResult sendAddress(uint32_t address);
    // One answer byte, or 0xFF when none arrives within timeoutMs.
    uint8_t readByte();
    // Up to length bytes of data, each within timeoutMs; returns how many came.
    uint32_t readBytes(uint8_t *out, uint32_t length);

    // Progress of a write or a read-back, 0 to 100; returns true to go on.
    virtual bool progress(double percent);

    SerialIo *io = nullptr;
    uint32_t timeoutMs = DefaultTimeoutMs;

private:
    BootResult expect(uint8_t wanted);
    // Sends 0x7F and returns the answer byte (0xFF for none).
    uint8_t sendSync();

    std::vector<uint8_t> offered_; // command codes from the last successful GET
};
