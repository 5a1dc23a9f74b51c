// A terminal opened directly by the test (raw, given speed and framing), to
// talk to the simulated generator byte by byte without the client code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <termios.h>

class RawTerminal {
public:
    // Opens path raw at speed (a termios constant such as B115200) with 8
    // data bits and one stop bit unless told otherwise.
    explicit RawTerminal(const std::string &path, speed_t speed = B115200, bool twoStopBits = false,
                         tcflag_t charSize = CS8);
    ~RawTerminal();

    RawTerminal(const RawTerminal &) = delete;
    RawTerminal &operator=(const RawTerminal &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(const std::vector<uint8_t> &bytes);
    bool send(const std::string &text);
    // Reads until quietMs pass without input (or max bytes have come).
    std::vector<uint8_t> receive(int quietMs = 100, size_t max = SIZE_MAX);
    // Reads until n bytes have come or timeoutMs passed.
    std::vector<uint8_t> receiveExactly(size_t n, int timeoutMs = 2000);

private:
    int fd_ = -1;
};

// A request frame of the generator protocol (sequence 0, identity 0 0),
// built independently of the client code.
std::vector<uint8_t> requestFrame(uint16_t command, const std::vector<uint8_t> &payload = {});
