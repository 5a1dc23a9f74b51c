// Support for the device tests of the Windows build, run under Wine by
// scripts/test-wine.sh: the COM ports of the peers it starts (Linux
// pseudo-terminals behind Wine's dosdevices links), the Linux file system
// (Wine's drive Z:), and capture of standard error.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <io.h>

namespace wine {

using Clock = std::chrono::steady_clock;

// A setting scripts/test-wine.sh passes; empty when it is not set.
inline std::string setting(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

// The COM port name given in `name`, e.g. COM21.
#define WINE_PORT(var, name)                                                                   \
    const std::string var = ::wine::setting(name);                                             \
    ASSERT_FALSE(var.empty()) << name " is not set: run the tests through scripts/test-wine.sh"

// Whether this program runs under Wine rather than on Windows.
inline bool underWine()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Whether the COM ports are Linux pseudo-terminals (as scripts/test-wine.sh
// maps them), which hold neither parity nor a data size other than 8 bits.
inline bool portsArePseudoTerminals()
{
    return !setting("KORVO_WINE_PTY").empty();
}

// A Linux file as this program opens it.
inline std::string hostPath(const std::string &unixPath)
{
    return "Z:" + unixPath;
}

inline std::vector<uint8_t> readHostFile(const std::string &unixPath)
{
    std::ifstream f(hostPath(unixPath), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline long long millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Sends standard output (1) or standard error (2) into a temporary file
// until finish().
class CapturedFd {
public:
    explicit CapturedFd(int fd) : fd_(fd)
    {
        std::fflush(stdout);
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = _dup(fd_);
        if (file_ != nullptr)
            _dup2(_fileno(file_), fd_);
    }
    ~CapturedFd() { finish(); }
    CapturedFd(const CapturedFd &) = delete;
    CapturedFd &operator=(const CapturedFd &) = delete;

    std::string finish()
    {
        if (saved_ < 0)
            return text_;
        std::fflush(stdout);
        std::fflush(stderr);
        _dup2(saved_, fd_);
        _close(saved_);
        saved_ = -1;
        if (file_ != nullptr) {
            std::rewind(file_);
            char buf[1024];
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
    std::FILE *file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

// Bytes that depend on their position, so that a lost, doubled or moved
// byte shows.
inline std::vector<uint8_t> pattern(size_t size, unsigned seed)
{
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(i * 31 + (i >> 8) * 7 + seed);
    return data;
}

} // namespace wine
