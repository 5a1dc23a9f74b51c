// Test helpers: a pseudo-terminal whose master end the test holds (playing
// the device), and capture of the process's standard output or error.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

// One object owns the master descriptor, hence no copies. The constructor reports failure only
// through ok(), so a test has to check that before using the paths.
class PtyPair {
public:
    PtyPair()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The slave can be opened only after grantpt and unlockpt. If either fails the path stays
        // empty, which makes ok() false, while the destructor still closes the master.
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0) {
            if (const char *name = ::ptsname(master_))
                slavePath_ = name;
        }
    }
    ~PtyPair() { closeMaster(); }
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    bool ok() const { return master_ >= 0 && !slavePath_.empty(); }
    int master() const { return master_; }
    // e.g. /dev/pts/3
    const std::string &slavePath() const { return slavePath_; }
    // e.g. pts/3, which the transport opens as /dev/pts/3
    std::string slaveDevName() const { return slavePath_.substr(5); }

    void closeMaster()
    {
        if (master_ >= 0)
            ::close(master_);
        // The -1 makes a second call do nothing, so a test can close the master early and leave
        // the rest to the destructor.
        master_ = -1;
    }

    void send(const std::string &bytes) const
    {
        size_t done = 0;
        while (done < bytes.size()) {
            // A write may take fewer bytes than offered; the loop goes on from done until all are
            // out.
            ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // ASSERT_GT records the failure and returns from send(), which is why send() has to
            // return void.
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }

    // Everything the other end sends until it stays silent for quietMs.
    std::string receive(int quietMs = 100) const
    {
        std::string got;
        for (;;) {
            pollfd pfd{master_, POLLIN, 0};
            // The quiet time starts anew with each chunk, so receive() can last much longer than
            // quietMs. A timeout, an error or a hang-up with nothing left to read ends it.
            if (::poll(&pfd, 1, quietMs) <= 0 || !(pfd.revents & POLLIN))
                break;
            char buf[4096];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    // The line settings as the device end sees them.
    termios settings() const
    {
        // On Linux both ends share one set of line settings, so asking through the master shows
        // what was set on the slave.
        termios tio{};
        EXPECT_EQ(::tcgetattr(master_, &tio), 0);
        return tio;
    }

private:
    int master_ = -1;
    std::string slavePath_;
};

// Redirects descriptor 1 or 2 into a temporary file until finish().
class CapturedFd {
public:
    explicit CapturedFd(int fd) : fd_(fd)
    {
        // Text still buffered from before must go to the old target; flushed later, it would turn
        // up in the capture.
        std::fflush(stdout);
        std::fflush(stderr);
        file_ = std::tmpfile();
        // The duplicate keeps the original target open, and a value of 0 or more marks a capture
        // that still has to be undone.
        saved_ = ::dup(fd_);
        if (file_ != nullptr)
            ::dup2(::fileno(file_), fd_);
    }
    ~CapturedFd() { finish(); }

    std::string finish()
    {
        // A later call, such as the destructor's after an explicit finish(), returns the same text
        // and restores nothing twice.
        if (saved_ < 0)
            return text_;
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
        if (file_ != nullptr) {
            // The redirected descriptor shares its file position with file_, so after the writes
            // it stands at the end.
            std::rewind(file_);
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0)
                text_.append(buf, n);
            std::fclose(file_);
            file_ = nullptr;
        }
        return text_;
    }

private:
    int fd_;
    int saved_ = -1;
    std::FILE *file_ = nullptr;
    std::string text_;
};

// Sets (or, with null, removes) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name)
    {
        if (const char *old = std::getenv(name)) {
            hadOld_ = true;
            // Copied, because the string getenv returns may change with the setenv below.
            old_ = old;
        }
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (hadOld_)
            ::setenv(name_.c_str(), old_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    std::string name_;
    // Tells a variable that was unset from one that was set to an empty string, so that each is
    // put back as it was.
    bool hadOld_ = false;
    std::string old_;
};

inline long long millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}
