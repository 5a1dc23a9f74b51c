// Feeds arbitrary bytes through a pipe to SIoUnix's line reader and checks
// every line it hands on against a plain model of it: lines end at CR or LF,
// empty ones are dropped, a line longer than 1023 bytes comes in pieces of
// 1023, a zero byte ends the text of its line, tokens are split at blank,
// tab, CR, LF and comma without empty ones, at most 100 of them, and an
// unterminated tail at the end of the input is never handed on.
#include "SIoUnix.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using Tokens = std::vector<std::string>;

class Checker : public SIoUnix {
public:
    int handleLine(int argc, char **argv) override
    {
        if (argc < 0 || argc > maxTokens || argv[argc] != nullptr)
            std::abort();
        Tokens tokens;
        for (int i = 0; i < argc; ++i)
            tokens.emplace_back(argv[i]);
        got.push_back(tokens);
        // Every other line goes unhandled, so that the dump runs too.
        return got.size() % 2 ? -1 : 0;
    }
    std::vector<Tokens> got;
};

Tokens tokensOf(const std::string &piece)
{
    const std::string text = piece.substr(0, piece.find('\0'));
    Tokens tokens;
    size_t start = 0;
    while (start <= text.size() && tokens.size() < size_t(SIoUnix::maxTokens)) {
        size_t end = text.find_first_of(" \t\n\r,", start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            tokens.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return tokens;
}

std::vector<Tokens> model(const uint8_t *data, size_t size)
{
    std::vector<Tokens> lines;
    std::string line;
    for (size_t i = 0; i < size; ++i) {
        const char c = char(data[i]);
        if (c == '\r' || c == '\n') {
            if (!line.empty())
                lines.push_back(tokensOf(line));
            line.clear();
            continue;
        }
        if (line.size() == SIoUnix::lineCapacity - 1) {
            lines.push_back(tokensOf(line));
            line.clear();
        }
        line += c;
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The dumps of unhandled lines would drown the fuzzer's own output.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Whatever fits in the pipe at once: written before reading starts.
    if (size > 60000)
        return 0;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        std::abort();
    if (size > 0 && write(fds[1], data, size) != ssize_t(size))
        std::abort();
    close(fds[1]);

    Checker reader;
    reader.adopt(fds[0]);
    size_t calls = 0;
    while (reader.handleInput(nullptr) != -1) {
        if (++calls > size + 1)
            std::abort(); // every call but the last takes at least one byte
    }
    if (reader.got != model(data, size))
        std::abort();
    return 0;
}
