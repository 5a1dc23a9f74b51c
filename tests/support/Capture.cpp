/*
 * Points a descriptor at an unlinked temporary file while a duplicate keeps the old target;
 * finishing restores that target and reads the file back.
 */
#include "Capture.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

OutputCapture::OutputCapture(int fd) : fd_(fd)
{
    std::fflush(stdout);
    std::fflush(stderr);
    char name[] = "/tmp/korvo-capture-XXXXXX";
    file_ = mkostemp(name, O_CLOEXEC);
    if (file_ < 0)
        return;
    ::unlink(name);
    saved_ = dup(fd_);
    dup2(file_, fd_);
}

OutputCapture::~OutputCapture()
{
    finish();
}

std::string OutputCapture::finish()
{
    if (saved_ < 0)
        return std::string();
    // Text still in the C buffers must reach the file before the descriptor is switched back, or
    // the result would lack it.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;

    std::string text;
    // The offset is shared with the redirected descriptor, so it stands after the last byte
    // written.
    lseek(file_, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(file_, buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(n));
    ::close(file_);
    file_ = -1;
    return text;
}

std::string captureStdout(const std::function<void()> &f)
{
    OutputCapture capture(1);
    f();
    return capture.finish();
}

std::string captureStderr(const std::function<void()> &f)
{
    OutputCapture capture(2);
    f();
    return capture.finish();
}
