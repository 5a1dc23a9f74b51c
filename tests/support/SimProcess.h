// Starts the simulated generator (korvo-sim) for a test and stops it again.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

class SimProcess {
public:
    // Starts korvo-sim with the given arguments (plus --exit-on-stdin-eof,
    // so that it also ends when the test process does) and reads the path
    // of its terminal from its first line of output. Its standard error goes
    // to a file that log() reads.
    explicit SimProcess(const std::vector<std::string> &args = {});
    // Stops it (SIGTERM, then waits for it) unless it has ended already.
    ~SimProcess();

    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    // Whether it started and printed its terminal path.
    bool ok() const { return !path_.empty(); }
    // The terminal path (e.g. /dev/pts/7), to open as the serial port.
    const std::string &path() const { return path_; }
    pid_t pid() const { return pid_; }

    // Everything it has written to standard error so far.
    std::string log() const;
    // Waits until its log contains text; false when timeoutMs passed first.
    bool waitForLog(const std::string &text, int timeoutMs) const;

    // Sends SIGTERM and waits. Returns its exit status, or -1 when it did
    // not exit normally. A second call returns the first result.
    int stop();
    // Waits up to timeoutMs for it to end by itself; true when it has.
    bool waitExit(int timeoutMs);
    // Its exit status once it has ended (stop() or waitExit()), else -1.
    int exitStatus() const { return status_; }

    // The korvo-sim executable.
    static std::string executable();

private:
    void reap(int status);

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    std::string path_;
    std::string logPath_;
};
