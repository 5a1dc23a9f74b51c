/*
 * Swaps descriptors 1 and 2 for the write end of a pipe and keeps duplicates of the originals. A
 * reader thread cuts what arrives into lines for the sink, until the destructor restores the
 * originals and so ends the pipe. The sink must not print to stdout or stderr itself, since that
 * text would come back to it as new lines.
 */
#include "DiagnosticCapture.h"

#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define close _close
#define read _read
#else
#include <unistd.h>
#endif

DiagnosticCapture::DiagnosticCapture(Sink sink)
    : sink_(std::move(sink))
{
    int fds[2];
#ifdef _WIN32
    if (_pipe(fds, 65536, _O_BINARY) != 0)
        return;
#else
    if (::pipe(fds) != 0)
        return;
#endif
    // Text buffered before the switch still belongs to the original streams.
    std::fflush(stdout);
    std::fflush(stderr);
    outFd_ = dup(1);
    errFd_ = dup(2);
    if (outFd_ < 0 || errFd_ < 0 || dup2(fds[1], 1) < 0 || dup2(fds[1], 2) < 0) {
        if (outFd_ >= 0) {
            dup2(outFd_, 1);
            close(outFd_);
        }
        if (errFd_ >= 0) {
            dup2(errFd_, 2);
            close(errFd_);
        }
        outFd_ = 1;
        errFd_ = 2;
        close(fds[0]);
        close(fds[1]);
        return;
    }
    // Descriptors 1 and 2 now hold the write end; this extra copy would keep the reader from ever
    // seeing the end.
    close(fds[1]);
    readFd_ = fds[0];
    // Lines reach the sink as they are printed, not when a buffer fills.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    reader_ = std::thread([this] { readLines(); });
}

DiagnosticCapture::~DiagnosticCapture()
{
    if (readFd_ < 0)
        return;
    std::fflush(stdout);
    std::fflush(stderr);
    // With the originals back on 1 and 2 nothing holds the pipe's write end
    // any more: the reader sees its end once the last line is through.
    dup2(outFd_, 1);
    dup2(errFd_, 2);
    close(outFd_);
    close(errFd_);
    // The reader still uses readFd_, so it must finish before that is closed.
    reader_.join();
    close(readFd_);
}

void DiagnosticCapture::readLines()
{
    std::string pending;
    char buffer[4096];
    for (;;) {
        const int n = int(read(readFd_, buffer, sizeof buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // A read may end inside a line: after ab, a line end and cd, the sink gets ab, while cd
        // waits for the next read.
        pending.append(buffer, size_t(n));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = pending.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            sink_(line);
        }
        pending.erase(0, start);
    }
    if (!pending.empty())
        sink_(pending);
}
