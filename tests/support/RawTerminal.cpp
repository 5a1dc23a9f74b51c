/*
 * Opens an existing terminal by path in raw mode with the asked framing and moves bytes over it
 * with the FdBytes helpers. requestFrame() stands apart from the class: it builds the bytes that a
 * test can hand to send().
 */
#include "RawTerminal.h"

#include <fcntl.h>
#include <unistd.h>

#include "FdBytes.h"

RawTerminal::RawTerminal(const std::string &path, speed_t speed, bool twoStopBits,
                         tcflag_t charSize)
{
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    if (fd_ < 0 || tcgetattr(fd_, &t) != 0) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        return;
    }
    cfmakeraw(&t);
    // CSIZE is cleared first because its values share bits: CS7 or-ed onto the CS8 that
    // cfmakeraw() set would stay CS8. CLOCAL ignores the modem lines.
    t.c_cflag = (t.c_cflag & ~(CSIZE | CSTOPB)) | charSize | CLOCAL | CREAD |
                (twoStopBits ? CSTOPB : 0);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(fd_, TCSANOW, &t);
}

RawTerminal::~RawTerminal()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool RawTerminal::send(const std::vector<uint8_t> &bytes)
{
    return writeAllBytes(fd_, bytes);
}

bool RawTerminal::send(const std::string &text)
{
    return send(std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> RawTerminal::receive(int quietMs, size_t max)
{
    return readUntilQuiet(fd_, quietMs, max);
}

std::vector<uint8_t> RawTerminal::receiveExactly(size_t n, int timeoutMs)
{
    return readExactly(fd_, n, timeoutMs);
}

std::vector<uint8_t> requestFrame(uint16_t command, const std::vector<uint8_t> &payload)
{
    // Counts what follows the length field: two zeros, two command bytes, payload and checksum. A
    // 3-byte payload gives 8, in a frame of 13.
    size_t length = payload.size() + 5;
    std::vector<uint8_t> f;
    f.reserve(payload.size() + 10);
    for (uint8_t b : {uint8_t(0xAA), uint8_t(0), uint8_t(0), uint8_t(length), uint8_t(length >> 8),
                      uint8_t(0), uint8_t(0), uint8_t(command), uint8_t(command >> 8)})
        f.push_back(b);
    for (uint8_t b : payload)
        f.push_back(b);
    uint8_t sum = 0;
    for (uint8_t b : f)
        sum = uint8_t(sum + b);
    // Makes the whole frame sum to 0 modulo 256: command 1 without payload sums to 0xB0, so 0x50
    // is appended.
    f.push_back(uint8_t(-sum));
    return f;
}
