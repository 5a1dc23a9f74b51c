// Checks nextToken and splitLine on arbitrary text against a plain model.
// Input: one byte of token-array capacity (0 to 127), one byte giving how
// many delimiter bytes follow for nextToken (0 to 7), those bytes, then the
// line (a zero byte ends it).
#include "Tokenizer.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// strsep's tokens of text at any of delims (which holds no zero byte).
std::vector<std::string> strsepModel(const std::string &text, const std::string &delims)
{
    std::vector<std::string> tokens;
    size_t start = 0;
    for (;;) {
        const size_t end = delims.empty() ? std::string::npos : text.find_first_of(delims, start);
        if (end == std::string::npos) {
            tokens.push_back(text.substr(start));
            return tokens;
        }
        tokens.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int capacity = data[0] & 0x7F;
    const size_t delimCount = data[1] & 7;
    if (size < 2 + delimCount)
        return 0;
    std::string delims(reinterpret_cast<const char *>(data + 2), delimCount);
    delims = delims.substr(0, delims.find('\0'));
    const std::string input(reinterpret_cast<const char *>(data + 2 + delimCount), size - 2 - delimCount);
    const std::string text = input.substr(0, input.find('\0'));

    // nextToken, one token at a time.
    {
        std::vector<char> line(text.begin(), text.end());
        line.push_back('\0');
        char *cursor = line.data();
        std::vector<std::string> tokens;
        char *previousEnd = line.data();
        while (char *token = nextToken(&cursor, delims.c_str())) {
            if (token != previousEnd)
                std::abort(); // each token starts right after the last delimiter
            tokens.emplace_back(token);
            previousEnd = cursor;
        }
        if (tokens != strsepModel(text, delims))
            std::abort();
    }

    // splitLine, into an array with one guard element after the capacity.
    {
        std::vector<char> line(input.begin(), input.end());
        line.push_back('\0');
        char guard;
        std::vector<char *> tokens(size_t(capacity) + 1, &guard);
        int count = capacity;
        splitLine(&count, tokens.data(), line.data());

        std::vector<std::string> expected;
        for (const std::string &t : strsepModel(text, " \t\n\r,")) {
            if (!t.empty() && expected.size() < size_t(capacity))
                expected.push_back(t);
        }
        if (count != int(expected.size()) || tokens[size_t(capacity)] != &guard)
            std::abort();
        for (int i = 0; i < count; ++i) {
            char *t = tokens[size_t(i)];
            if (t < line.data() || t >= line.data() + line.size() || expected[size_t(i)] != t)
                std::abort();
        }
        if (count < capacity && tokens[size_t(count)] != nullptr)
            std::abort();
    }
    return 0;
}
