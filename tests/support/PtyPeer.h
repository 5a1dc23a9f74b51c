// A pseudo-terminal whose master end the test holds, playing the device:
// it sees exactly the bytes the client sends and answers with scripted bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <termios.h>

class PtyPeer {
public:
    // Opens the pair and makes the terminal raw; keeps a descriptor of the
    // terminal end open so the master never sees a hang-up.
    PtyPeer();
    ~PtyPeer();

    PtyPeer(const PtyPeer &) = delete;
    PtyPeer &operator=(const PtyPeer &) = delete;

    bool ok() const { return master_ >= 0 && slave_ >= 0; }
    // The terminal path, for the client to open.
    const std::string &path() const { return path_; }
    // The master end, for a peer that drives the line itself.
    int masterFd() const { return master_; }

    // Sends bytes to the client.
    bool send(const std::vector<uint8_t> &bytes);
    bool send(const std::string &text);
    // Reads what the client sent until quietMs pass without input (or max
    // bytes have come).
    std::vector<uint8_t> receive(int quietMs = 100, size_t max = SIZE_MAX);
    // Reads until n bytes have come or timeoutMs passed.
    std::vector<uint8_t> receiveExactly(size_t n, int timeoutMs = 2000);

    // The line settings the client applied.
    termios settings() const;

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};
