// Catches what the process writes to standard output and standard error
// (the diagnostic lines of the transport, protocol and firmware libraries,
// which print with printf and fprintf) so that the wizard can show and keep
// them and korvo-cli can keep them out of its own output. Descriptors 1 and 2
// are pointed at one pipe; a reader thread splits what arrives into lines and
// hands each one to a callback, and (unless told not to) copies it to the
// standard error the process had before, so a terminal still sees it. Works
// with the POSIX descriptor calls and with the C runtime's _pipe/_dup2 on
// Windows, where a GUI program starts without any standard output: there the
// streams are attached first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class StdioCapture {
public:
    // Called on the reader thread with each line, without its line end.
    using LineHandler = std::function<void(const std::string &line)>;
    // Whether each line is also written to the original standard error.
    enum class Echo { ToStandardError, None };

    explicit StdioCapture(LineHandler handler, Echo echo = Echo::ToStandardError);
    // Puts standard output and standard error back and ends the reader.
    ~StdioCapture();

    StdioCapture(const StdioCapture &) = delete;
    StdioCapture &operator=(const StdioCapture &) = delete;

    // False when the pipe could not be made; nothing is caught then.
    bool active() const { return readFd_ >= 0; }

    // Flushes the C streams and waits (at most timeoutMs) until the reader
    // has handed on every line written before the call. True when it has.
    bool sync(int timeoutMs = 2000);

    // A descriptor of the standard error the process had before (valid while
    // the capture lives and is active), for writing past the capture.
    int originalErrorFd() const { return savedErr_; }

private:
    void readLoop();
    void handle(const std::string &line);
    bool writeMarker(uint64_t number, bool last);

    LineHandler handler_;
    Echo echo_;
    int readFd_ = -1;
    int writeFd_ = -1;
    int savedOut_ = -1;
    int savedErr_ = -1;
    std::thread reader_;

    std::mutex mutex_;
    std::condition_variable seen_;
    uint64_t markersSent_ = 0;
    uint64_t markersSeen_ = 0;
};
