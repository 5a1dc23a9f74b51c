// Loading the files the wizard sends to the generator: Intel HEX firmware
// files as one contiguous memory image (FirmwareImage.h reads them as their
// data alone, holes left out), and any file whole as raw bytes.
//
// Paths: UTF-8 on every system (the files open through FileOpen.h).
//
// Memory: every buffer these functions hand out is allocated with malloc()
// and belongs to the caller, who releases it with free().
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// One parsed line of an Intel HEX file.
struct HexRecord {
    uint16_t address;   // the record's load offset
    uint8_t data[256];  // the record's data bytes
    int dataLen;        // number of valid bytes in data (the byte count)
    int type;           // 0 data, 1 end of file, 2 extended segment address,
                        // 3 start segment address, 4 extended linear address,
                        // 5 start linear address
    uint8_t checksum;   // the checksum byte read from the line
};

// Results of readHexRecord().
enum HexRecordResult {
    hexRecordOk = 0,           // a valid record was read
    hexRecordReadError = -1,   // the stream reported a read error
    hexRecordEnd = -2,         // end of file, no more lines
    hexRecordMalformed = -3,   // malformed line or checksum mismatch
    hexRecordBadArgument = -4, // no record or no stream given
    hexRecordEmptyLine = -5    // empty line
};

// The largest image readHexFile() builds: 256 MiB, far beyond any flash an
// STM32 has. A file whose data would reach further from its base address is
// refused rather than allocated. (The fuzz build lowers it so that runs stay
// fast; nothing else should.)
#ifndef KORVO_MAX_HEX_IMAGE_SIZE
#define KORVO_MAX_HEX_IMAGE_SIZE (256u * 1024u * 1024u)
#endif
constexpr uint32_t maxHexImageSize = KORVO_MAX_HEX_IMAGE_SIZE;

// Reads the whole file at path into a new buffer.
// Sets *data to null and *size to 0 first. On success *data holds *size
// bytes (a non-null buffer even for an empty file; release it with free()).
// If the file cannot be examined, opened or read, or it ends before the size
// its directory entry announced, prints the reason for path on standard
// error (perror form), releases what it allocated and returns false with
// *data null and *size 0.
bool readBinaryFile(const char *path, uint8_t **data, uint32_t *size);

// Reads the Intel HEX file at path into one contiguous image, accepting
// only a whole and valid file: every line up to the end-of-file record is a
// record with a good checksum, the end-of-file record is there, and the image
// holds at least one data byte. Blank lines and blanks at the end of a line
// (CR, spaces, tabs) are tolerated, however many; a line longer than any
// record is refused as soon as it is; whatever follows the end-of-file record
// is ignored. Extended segment address records are not applied, so one with
// a non-zero segment refuses the file; start address records are ignored.
//
// On success: *data (release with free()) holds *size bytes, the image of
// the device addresses *base up to *base + *size; every byte no data record
// gave is fill, and the image ends with the last data byte. *base is the
// upper address of the first non-zero extended linear address record that
// comes before any data (0 when there is none); a data record of no bytes
// places nothing and is not checked against the image. Prints "readHexFile:
// N bytes, [0x00000000 - 0x...]" on standard output.
//
// Otherwise returns false with *data and *size untouched and *base 0, and
// sets *reason (when given) to why, naming the file (its last path
// component) and the line, e.g. "fw.hex: line 812: bad checksum". The reason
// is also printed on standard output after "readHexFile: ", except when the
// file cannot be opened. Refused as well: data records below *base or that
// would make the image larger than maxHexImageSize.
bool readHexFile(const char *path, uint8_t **data, uint32_t *size, uint32_t *base, uint8_t fill,
                 std::string *reason = nullptr);

// Reads and checks one line of an Intel HEX file; returns a HexRecordResult.
// Blanks at the end of the line are ignored; anything else that is not the
// colon, hex digits of the fields, exactly the data bytes the byte count
// announces and a matching checksum makes the line malformed.
int readHexRecord(HexRecord *rec, FILE *stream);

// The checksum rec must carry: the two's complement of the sum, modulo 256,
// of the byte count, the type, both address bytes and every data byte.
uint8_t hexRecordChecksum(const HexRecord &rec);
