// RapidCheck generators of the data a firmware file holds, shared by the
// property tests of the HEX readers.
#pragma once

#include "HexModel.h"

#include <ostream>

#include <rapidcheck.h>

// Where the generated firmware lies: the largest STM32 flash.
constexpr uint32_t genFlashStart = 0x08000000;
constexpr uint32_t genFlashEnd = 0x08200000;

void showValue(const DataRecord &r, std::ostream &os);
void showValue(const HexFileStyle &s, std::ostream &os);

// The bytes every "consistent" record gives at an address, so that records
// of them agree wherever they overlap.
uint8_t backgroundByte(uint32_t address);

// A record inside the flash: at an address near the flash start, across a
// 64 KiB boundary, near the top, or anywhere; 1 to 255 bytes, either the
// background's bytes (agreeing with every other such record) or any.
rc::Gen<DataRecord> genRecord(bool anyBytes);
// Records as files have them: runs of records one after the other on
// consecutive lines, mostly of one length, among single records anywhere;
// at most about maxRecords.
rc::Gen<std::vector<DataRecord>> genRecords(bool anyBytes, int maxRecords);
rc::Gen<HexFileStyle> genFileStyle();
