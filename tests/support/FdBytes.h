// Byte transfers on a file descriptor, for the test's end of a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Writes all of bytes; false when the descriptor stops taking them.
bool writeAllBytes(int fd, const std::vector<uint8_t> &bytes);
// Reads until quietMs pass without input or max bytes have come.
std::vector<uint8_t> readUntilQuiet(int fd, int quietMs, size_t max);
// Reads until n bytes have come or about timeoutMs have passed.
std::vector<uint8_t> readExactly(int fd, size_t n, int timeoutMs);
