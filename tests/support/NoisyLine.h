// A pseudo-terminal whose device end never falls quiet: a thread writes a
// chunk of bytes every few milliseconds (a floating RX line picking up
// noise, or a firmware that keeps printing) until the object goes, and
// takes in whatever the client sends, so that neither side ever blocks.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "PtyPeer.h"

class NoisyLine {
public:
    // chunk is sent every gapMs milliseconds (0: as fast as the terminal
    // takes it).
    NoisyLine(std::string chunk, int gapMs);
    ~NoisyLine();

    NoisyLine(const NoisyLine &) = delete;
    NoisyLine &operator=(const NoisyLine &) = delete;

    bool ok() const { return pty_.ok(); }
    // The terminal path, for the client to open.
    const std::string &path() const { return pty_.path(); }
    // Bytes sent so far, and bytes the client sent.
    unsigned long sent() const { return sent_.load(); }
    unsigned long heard() const { return heard_.load(); }
    // The first 64 KiB the client sent.
    std::string heardText() const;

private:
    void run(const std::string &chunk, int gapMs);

    // Its terminal end held open, so the master never sees a hang-up
    // between the client's opens.
    PtyPeer pty_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long> sent_{0};
    std::atomic<unsigned long> heard_{0};
    mutable std::mutex mutex_;
    std::string heardText_;
    std::thread thread_;
};
