// The walk through an Intel HEX file's records that readHexFile() and
// readFirmwareImage() share, so that both accept exactly the same files up to
// what each makes of the data, and refuse the rest with the same reasons.
// Internal to the firmware library.
#pragma once

#include "FirmwareFile.h"

#include <cstdint>
#include <string>

// What a reader does with the records that place data.
class HexRecordSink {
public:
    virtual ~HexRecordSink() = default;

    // A data record (possibly of no bytes) read from line; its data lies at
    // upper + rec.address on, upper being the last extended linear address
    // (0 before the first). Returns false to refuse the file, with problem
    // saying why; the walk puts the file's name and the line in front.
    virtual bool data(uint32_t upper, const HexRecord &rec, unsigned line, std::string &problem) = 0;

    // An extended linear address record has set the upper address.
    virtual void upperAddress(uint32_t upper) { (void)upper; }
};

// The file's name in messages: the last component of path.
std::string hexFileName(const char *path);

// Reads the file at path up to its end-of-file record and hands its data and
// extended linear address records to sink. Returns true when every line up to
// that record is a valid record (blank lines and blanks at line ends
// tolerated) and the record is there; what follows it is not read.
// Extended segment address records must be zero, start address records
// carry their 4 bytes and are otherwise ignored. A line is never held beyond
// the longest record (521 characters): past that only blanks may follow, and
// anything else refuses the line there and then (as "not an Intel HEX
// record" or "not a hexadecimal digit" when its start already shows it,
// else as "longer than any Intel HEX record (521 characters)").
//
// Otherwise returns false with reason set to why, e.g. "fw.hex: line 812:
// bad checksum" or "fw.hex: empty file", and *opened (when given) telling
// whether the file could be opened at all (when not, the reason is the
// name and the system's error text).
bool walkHexFile(const char *path, HexRecordSink &sink, std::string &reason, bool *opened = nullptr);
