/*
 * Cuts a writable line into tokens by overwriting delimiters with zero bytes, so the tokens point
 * into the line and last only as long as it does.
 */
#include "Tokenizer.h"

#include <cstring>

char *nextToken(char **cursor, const char *delims)
{
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    char *token = *cursor;
    char *end = delims ? std::strpbrk(token, delims) : nullptr;
    if (end == nullptr) {
        *cursor = nullptr;
    } else {
        *end = '\0';
        *cursor = end + 1;
    }
    return token;
}

void splitLine(int *count, char **tokens, char *line)
{
    if (count == nullptr)
        return;
    const int capacity = tokens ? *count : 0;
    int stored = 0;
    char *cursor = line;
    while (stored < capacity) {
        char *token = nextToken(&cursor, " \t\n\r,");
        if (token == nullptr) {
            tokens[stored] = nullptr;
            break;
        }
        // Skips the empty tokens between adjacent delimiters: "a, b" yields a, an empty token and
        // b, and stores two.
        if (*token != '\0')
            tokens[stored++] = token;
    }
    *count = stored;
}
