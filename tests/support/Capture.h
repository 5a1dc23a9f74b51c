// Captures what the process writes to standard output or standard error.
#pragma once

#include <functional>
#include <string>

class OutputCapture {
public:
    // Starts capturing descriptor fd (1 or 2); the C streams are flushed first.
    explicit OutputCapture(int fd);
    // Stops capturing, if finish() has not.
    ~OutputCapture();

    OutputCapture(const OutputCapture &) = delete;
    OutputCapture &operator=(const OutputCapture &) = delete;

    // Stops capturing and returns the text written meanwhile.
    std::string finish();

private:
    int fd_;
    int saved_ = -1;
    int file_ = -1;
};

// Runs f and returns what it wrote to standard output / standard error.
std::string captureStdout(const std::function<void()> &f);
std::string captureStderr(const std::function<void()> &f);
