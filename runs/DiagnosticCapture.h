// Catches what the libraries print: while a DiagnosticCapture lives, standard
// output and standard error of the whole process go into a pipe, and each
// line written to either is handed to a sink on a reader thread of its own.
// The program's own output goes to the original streams through outFd() and
// errFd().
#pragma once

#include <functional>
#include <string>
#include <thread>

class DiagnosticCapture {
public:
    // Called on the reader thread with each line, without its line end.
    using Sink = std::function<void(const std::string &line)>;

    explicit DiagnosticCapture(Sink sink);
    // Flushes both streams, puts the originals back and waits for the last line.
    ~DiagnosticCapture();

    DiagnosticCapture(const DiagnosticCapture &) = delete;
    DiagnosticCapture &operator=(const DiagnosticCapture &) = delete;

    // Whether the streams are redirected (false when the pipe could not be made).
    bool active() const { return readFd_ >= 0; }
    // Descriptors of the original standard output and standard error.
    int outFd() const { return outFd_; }
    int errFd() const { return errFd_; }

private:
    void readLines();

    Sink sink_;
    int outFd_ = 1;
    int errFd_ = 2;
    int readFd_ = -1;
    std::thread reader_;
};
