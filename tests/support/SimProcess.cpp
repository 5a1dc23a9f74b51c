/*
 * Runs korvo-sim as a child with its standard input and output on pipes and its standard error in
 * a temporary log file. The constructor blocks until the first output line, the terminal path, has
 * arrived; a failure before that leaves path_ empty and ok() false. stop() and waitExit() both
 * collect the child through reap(), which records the result once, so later calls return it
 * without touching a pid that may have been reused.
 */
#include "SimProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

void sleepMs(int ms)
{
    timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

} // namespace

std::string SimProcess::executable()
{
    if (const char *path = std::getenv("KORVO_SIM"))
        return path;
    return KORVO_SIM_PATH;
}

SimProcess::SimProcess(const std::vector<std::string> &args)
{
    char logName[] = "/tmp/korvo-sim-log-XXXXXX";
    int logFd = mkostemp(logName, O_CLOEXEC);
    if (logFd < 0)
        return;
    logPath_ = logName;

    int in[2], out[2];
    // Close-on-exec matters for the write end of the input pipe: a copy held by the simulator or
    // another child would keep end-of-file from arriving when the test process dies.
    if (pipe2(in, O_CLOEXEC) != 0)
        return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }

    // Everything the child needs is prepared before fork().
    std::string exe = executable();
    std::vector<std::string> all{exe, "--exit-on-stdin-eof"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        // The copies made by dup2() do not inherit close-on-exec, so these three survive execv().
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(logFd, 2);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(logFd);
    // Nothing is written here; holding it open is what keeps --exit-on-stdin-eof from ending the
    // simulator.
    stdinFd_ = in[1];
    stdoutFd_ = out[0];
    if (pid_ < 0) {
        pid_ = -1;
        return;
    }

    // The first line is the terminal path.
    std::string line;
    // Only idle polls count, so 100 of them, about 10 s without output, end the wait.
    for (int waited = 0; waited < 10000;) {
        pollfd p{stdoutFd_, POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r == 0) {
            waited += 100;
            continue;
        }
        char c;
        // Reads single bytes so as to take nothing beyond the newline. End of file, as after a
        // failed execv(), leaves path_ empty.
        if (r < 0 || ::read(stdoutFd_, &c, 1) != 1)
            break;
        if (c == '\n') {
            path_ = line;
            break;
        }
        line += c;
    }
    if (path_.empty())
        std::fprintf(stderr, "SimProcess: %s did not start:\n%s", exe.c_str(), log().c_str());
}

SimProcess::~SimProcess()
{
    // Stopping first makes the log complete before it is printed and deleted.
    stop();
    if (std::getenv("KORVO_SIM_VERBOSE"))
        std::fprintf(stderr, "--- korvo-sim log ---\n%s---\n", log().c_str());
    if (stdinFd_ >= 0)
        ::close(stdinFd_);
    if (stdoutFd_ >= 0)
        ::close(stdoutFd_);
    if (!logPath_.empty())
        ::unlink(logPath_.c_str());
}

std::string SimProcess::log() const
{
    std::ifstream f(logPath_, std::ios::binary);
    std::ostringstream text;
    text << f.rdbuf();
    return text.str();
}

bool SimProcess::waitForLog(const std::string &text, int timeoutMs) const
{
    // The log is searched before the time is checked, so a timeout of 0 still looks once.
    for (int waited = 0;; waited += 10) {
        if (log().find(text) != std::string::npos)
            return true;
        if (waited >= timeoutMs)
            return false;
        sleepMs(10);
    }
}

void SimProcess::reap(int status)
{
    reaped_ = true;
    // A child ended by a signal has no exit code and is recorded as -1.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool SimProcess::waitExit(int timeoutMs)
{
    if (pid_ < 0 || reaped_)
        return reaped_;
    for (int waited = 0;; waited += 10) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        // ECHILD means that there is no such child left to wait for, so it counts as ended.
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            reap(status);
            return true;
        }
        if (waited >= timeoutMs)
            return false;
        sleepMs(10);
    }
}

int SimProcess::stop()
{
    if (pid_ < 0 || reaped_)
        return status_;
    kill(pid_, SIGTERM);
    // After 5 s without an exit, SIGKILL forces one and the wait can block.
    if (!waitExit(5000)) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        reap(status);
    }
    return status_;
}
