// Scratch files for the firmware reader tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TempDir.h"

void writeFile(const std::string &path, const std::string &text);
void writeFile(const std::string &path, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> readFile(const std::string &path);

// One Intel HEX line (without line end) with a correct checksum.
std::string hexLine(uint16_t address, int type, const std::vector<uint8_t> &data);
// An extended linear address record for the given upper 16 address bits.
std::string elaLine(uint16_t upper);
extern const char *const eofLine;
