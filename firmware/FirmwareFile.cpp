#include "FirmwareFile.h"
#include "Logging.h"
#include "FileOpen.h"
#include "HexFileWalk.h"
#include "TextFormat.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
using MallocBuffer = std::unique_ptr<uint8_t[], FreeDeleter>;

struct FileCloser {
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Value of each character as a hex digit, -1 for anything else.
struct HexDigits {
    signed char value[256];
    constexpr HexDigits() : value()
    {
        for (int c = 0; c < 256; ++c)
            value[c] = -1;
        for (int d = 0; d < 10; ++d)
            value['0' + d] = static_cast<signed char>(d);
        for (int d = 0; d < 6; ++d) {
            value['A' + d] = static_cast<signed char>(10 + d);
            value['a' + d] = static_cast<signed char>(10 + d);
        }
    }
};
constexpr HexDigits hexDigits;

inline int hexDigit(char c)
{
    return hexDigits.value[static_cast<unsigned char>(c)];
}

// Two hex digits at s; only called once every character has been checked.
inline unsigned hexByte(const char *s)
{
    return static_cast<unsigned>(hexDigit(s[0]) * 16 + hexDigit(s[1]));
}

// Whitespace tolerated at the end of a line (the line end included).
inline bool isTrailingBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

size_t trimmedLength(const char *line, size_t len)
{
    while (len > 0 && isTrailingBlank(line[len - 1]))
        --len;
    return len;
}

// The longest line a record can be: the colon, then two digits each for
// the byte count, the address, the type, 255 data bytes and the checksum.
constexpr size_t longestRecord = 1 + 2 * (1 + 2 + 1 + 255 + 1);

// Why the len characters at line cannot begin a record (null when they can):
// a record is a colon and nothing but hex digits.
const char *notARecord(const char *line, size_t len)
{
    if (line[0] != ':')
        return "not an Intel HEX record";
    for (size_t i = 1; i < len; ++i) {
        if (hexDigit(line[i]) < 0)
            return "not a hexadecimal digit";
    }
    return nullptr;
}

// Checks and decodes one record line of len characters, trailing blanks
// already cut off (len > 0). Returns hexRecordOk, or hexRecordMalformed with
// *problem saying what is wrong. A record is a colon and nothing but hex
// digits: byte count, address, type, exactly count data bytes and the
// checksum.
int parseRecord(const char *line, size_t len, HexRecord *rec, const char **problem)
{
    if ((*problem = notARecord(line, len)) != nullptr)
        return hexRecordMalformed;
    if (len < 11) {
        *problem = "record too short";
        return hexRecordMalformed;
    }
    const unsigned count = hexByte(line + 1);
    const size_t expected = 2u * count + 11u;
    if (len != expected) {
        *problem = len < expected ? "record shorter than its byte count" : "characters after the checksum";
        return hexRecordMalformed;
    }
    rec->address = static_cast<uint16_t>(hexByte(line + 3) << 8 | hexByte(line + 5));
    rec->type = static_cast<int>(hexByte(line + 7));
    const char *p = line + 9;
    for (unsigned i = 0; i < count; ++i, p += 2)
        rec->data[i] = static_cast<uint8_t>(hexByte(p));
    rec->dataLen = static_cast<int>(count);
    rec->checksum = static_cast<uint8_t>(hexByte(p));
    if (rec->checksum != hexRecordChecksum(*rec)) {
        *problem = "bad checksum";
        return hexRecordMalformed;
    }
    return hexRecordOk;
}

// The physical lines of a file, read in large blocks. A line is held up to
// the longest record; past that only blanks may follow (a line may end in
// any number of them), which are skipped, and anything else makes the line
// overlong: next() hands out the line's first longestRecord characters then,
// and reads no further, so that a file without line ends costs no more than
// its first block.
class LineReader {
public:
    explicit LineReader(FILE *file) : file_(file), buffer_(1u << 16) {}

    // The next line without its '\n' (a last line without one counts too),
    // and whether it is overlong. False at the end of the file, on a read
    // error (see failed()) and after an overlong line.
    bool next(const char *&text, size_t &len, bool &overlong)
    {
        overlong = false;
        if (overlong_)
            return false;
        carry_.clear();
        bool carrying = false;
        size_t length = 0; // of the line so far, skipped blanks included
        for (;;) {
            if (pos_ == end_ && !fill()) {
                if (!carrying || failed_)
                    return false;
                text = carry_.data();
                len = carry_.size();
                return true;
            }
            const char *start = buffer_.data() + pos_;
            const size_t avail = end_ - pos_;
            const char *nl = static_cast<const char *>(std::memchr(start, '\n', avail));
            const size_t n = nl ? static_cast<size_t>(nl - start) : avail;
            const size_t room = length < longestRecord ? longestRecord - length : 0;
            const size_t kept = std::min(n, room);
            if (n > room && std::find_if_not(start + room, start + n, isTrailingBlank) != start + n) {
                overlong_ = overlong = true;
                if (carrying) {
                    carry_.append(start, kept);
                    text = carry_.data();
                    len = carry_.size();
                } else {
                    text = start;
                    len = kept;
                }
                return true;
            }
            length += n;
            if (nl) {
                pos_ += n + 1;
                if (!carrying) {
                    text = start; // blanks past the longest record included: they are in the buffer anyway
                    len = n;
                } else {
                    carry_.append(start, kept);
                    text = carry_.data();
                    len = carry_.size();
                }
                return true;
            }
            carry_.append(start, kept);
            carrying = true;
            pos_ = end_;
        }
    }

    bool failed() const { return failed_; }

private:
    bool fill()
    {
        if (failed_)
            return false;
        const size_t n = std::fread(buffer_.data(), 1, buffer_.size(), file_);
        pos_ = 0;
        end_ = n;
        if (n == 0 && std::ferror(file_))
            failed_ = true;
        return n > 0;
    }

    FILE *file_;
    std::vector<char> buffer_;
    size_t pos_ = 0;
    size_t end_ = 0;
    std::string carry_;
    bool failed_ = false;
    bool overlong_ = false;
};

// The image readHexFile() builds. Capacity grows by doubling (at least to the
// next whole KiB), and every byte beyond what the records wrote holds the
// fill byte, so the bytes below any end are the same as with fixed 1 KiB
// steps, without quadratic copying for large images.
class WorkingImage {
public:
    explicit WorkingImage(uint8_t fill) : fill_(fill) {}

    // Makes bytes [0, end) available; false when memory runs out.
    bool reserve(uint32_t end)
    {
        if (end <= capacity_)
            return true;
        uint64_t wanted = (uint64_t(end) + 1023u) / 1024u * 1024u;
        if (wanted < uint64_t(capacity_) * 2u)
            wanted = uint64_t(capacity_) * 2u;
        if (wanted > maxHexImageSize)
            wanted = maxHexImageSize;
        void *grown = std::realloc(bytes_.get(), static_cast<size_t>(wanted));
        if (!grown)
            return false;
        bytes_.release();
        bytes_.reset(static_cast<uint8_t *>(grown));
        std::memset(bytes_.get() + capacity_, fill_, static_cast<size_t>(wanted - capacity_));
        capacity_ = static_cast<uint32_t>(wanted);
        return true;
    }

    uint8_t *bytes() { return bytes_.get(); }

    // Hands out the first size bytes in a buffer of exactly that size (one
    // byte for an empty image, so that the result is never null).
    uint8_t *take(uint32_t size)
    {
        const size_t keep = size ? size : 1;
        if (!reserve(static_cast<uint32_t>(keep)))
            return nullptr;
        void *trimmed = std::realloc(bytes_.get(), keep);
        if (trimmed) {
            bytes_.release();
            bytes_.reset(static_cast<uint8_t *>(trimmed));
        }
        capacity_ = 0;
        return bytes_.release();
    }

private:
    MallocBuffer bytes_;
    uint32_t capacity_ = 0;
    uint8_t fill_;
};

} // namespace

uint8_t hexRecordChecksum(const HexRecord &rec)
{
    unsigned sum = static_cast<unsigned>(rec.dataLen) + static_cast<unsigned>(rec.type)
        + (rec.address & 0xFFu) + (rec.address >> 8);
    const int count = rec.dataLen < 0 ? 0 : (rec.dataLen > 256 ? 256 : rec.dataLen);
    for (int i = 0; i < count; ++i)
        sum += rec.data[i];
    return static_cast<uint8_t>(0u - sum);
}

int readHexRecord(HexRecord *rec, FILE *stream)
{
    if (!rec || !stream)
        return hexRecordBadArgument;

    char line[768];
    if (!std::fgets(line, sizeof line, stream))
        return std::feof(stream) ? hexRecordEnd : hexRecordReadError;

    const size_t len = trimmedLength(line, std::strlen(line));
    if (len == 0)
        return hexRecordEmptyLine;
    const char *problem = nullptr;
    return parseRecord(line, len, rec, &problem);
}

namespace {

// What readHexFile() makes of the data records: one image from the base on.
class ContiguousSink : public HexRecordSink {
public:
    explicit ContiguousSink(uint8_t fill) : image(fill) {}

    bool data(uint32_t upper, const HexRecord &rec, unsigned, std::string &problem) override
    {
        // A record of no bytes places nothing: it neither lengthens the
        // image nor counts as data below its start.
        if (rec.dataLen <= 0)
            return true;
        const uint32_t address = upper + rec.address; // at most 0xffffffff
        if (upper < imageBase)
            return refuse(problem, "data at 0x%08x lies below the image start 0x%08x", address, imageBase);
        const uint64_t offset = uint64_t(upper - imageBase) + rec.address;
        const uint64_t end = offset + static_cast<uint64_t>(rec.dataLen);
        if (end > maxHexImageSize)
            return refuse(problem, "data at 0x%08x lies too far above the image start 0x%08x", address, imageBase);
        dataSeen = true;
        if (end > highEnd)
            highEnd = static_cast<uint32_t>(end);
        if (!image.reserve(highEnd))
            return refuse(problem, "%s", "out of memory");
        std::memcpy(image.bytes() + offset, rec.data, static_cast<size_t>(rec.dataLen));
        return true;
    }

    void upperAddress(uint32_t upper) override
    {
        // The image starts at the first non-zero upper address, but only
        // while no data has been placed: moving the start afterwards would
        // shift the data already read.
        if (imageBase == 0 && !dataSeen)
            imageBase = upper;
    }

    WorkingImage image;
    uint32_t imageBase = 0;
    uint32_t highEnd = 0;

private:
    template <typename... Args>
    static bool refuse(std::string &problem, const char *format, Args... args)
    {
        problem = formatText(format, args...);
        return false;
    }

    bool dataSeen = false;
};

} // namespace

std::string hexFileName(const char *path)
{
    const char *name = path;
    for (const char *p = path; *p; ++p) {
        if (*p == '/' || *p == '\\')
            name = p + 1;
    }
    return *name ? std::string(name) : std::string(path);
}

bool walkHexFile(const char *path, HexRecordSink &sink, std::string &reason, bool *opened)
{
    reason.clear();
    if (opened)
        *opened = false;
    const std::string name = hexFileName(path);
    File file(openFile(path, "rb"));
    if (!file) {
        reason = name + ": " + std::strerror(errno);
        return false;
    }
    if (opened)
        *opened = true;

    unsigned lineNumber = 0;
    // Every refusal: the reason names the file and, where there is one, the line.
    auto refuse = [&](const char *format, auto... args) {
        const std::string text = formatText(format, args...);
        reason = name + ": ";
        if (lineNumber > 0) {
            reason += "line ";
            reason += std::to_string(lineNumber);
            reason += ": ";
        }
        reason += text;
        return false;
    };

    uint32_t upper = 0;
    bool ended = false;
    LineReader lines(file.get());
    const char *text = nullptr;
    size_t length = 0;
    bool overlong = false;
    HexRecord rec;
    std::string problem;
    while (!ended && lines.next(text, length, overlong)) {
        ++lineNumber;
        if (overlong) {
            // Judged on what a record could hold: a line whose start cannot
            // be one says so, any other is too long.
            const char *why = notARecord(text, length);
            if (why)
                return refuse("%s", why);
            return refuse("longer than any Intel HEX record (%u characters)", static_cast<unsigned>(longestRecord));
        }
        length = trimmedLength(text, length);
        if (length == 0)
            continue; // blank lines carry nothing
        const char *malformed = nullptr;
        if (parseRecord(text, length, &rec, &malformed) != hexRecordOk)
            return refuse("%s", malformed);

        switch (rec.type) {
        case 0:
            if (!sink.data(upper, rec, lineNumber, problem))
                return refuse("%s", problem.c_str());
            break;
        case 1:
            if (rec.dataLen != 0)
                return refuse("%s", "end-of-file record with data");
            ended = true; // whatever follows is not part of the file's data
            break;
        case 2:
            if (rec.dataLen != 2)
                return refuse("%s", "extended segment address record without its 2 address bytes");
            // Segment addressing is not applied; only a record that changes
            // nothing can be accepted.
            if (rec.data[0] != 0 || rec.data[1] != 0)
                return refuse("extended segment address 0x%02X%02X is not supported", unsigned(rec.data[0]),
                              unsigned(rec.data[1]));
            break;
        case 3:
        case 5:
            // Start addresses: the firmware's own vector table says where it starts.
            if (rec.dataLen != 4)
                return refuse("%s", "start address record without its 4 address bytes");
            break;
        case 4:
            if (rec.dataLen != 2)
                return refuse("%s", "extended linear address record without its 2 address bytes");
            upper = (uint32_t(rec.data[0]) << 24) | (uint32_t(rec.data[1]) << 16);
            sink.upperAddress(upper);
            break;
        default:
            return refuse("unknown record type %02X", static_cast<unsigned>(rec.type));
        }
    }

    if (lines.failed()) {
        ++lineNumber;
        return refuse("read error: %s", std::strerror(errno));
    }
    if (!ended) {
        if (lineNumber == 0)
            return refuse("%s", "empty file");
        const unsigned last = lineNumber;
        lineNumber = 0;
        return refuse("no end-of-file record (the file ends after line %u)", last);
    }
    return true;
}

bool readHexFile(const char *path, uint8_t **data, uint32_t *size, uint32_t *base, uint8_t fill,
                 std::string *reason)
{
    if (base)
        *base = 0;
    if (reason)
        reason->clear();
    if (!path || !data || !size || !base)
        return false;

    std::string why;
    // Refusals other than a file that cannot be opened are also printed.
    auto refuse = [&](bool print) {
        if (print)
            diagnosticf(stdout, "readHexFile: %s\n", why.c_str());
        if (reason)
            *reason = why;
        return false;
    };

    ContiguousSink sink(fill);
    if (!sink.image.reserve(65536)) {
        why = hexFileName(path) + ": out of memory";
        return refuse(true);
    }
    bool opened = false;
    if (!walkHexFile(path, sink, why, &opened))
        return refuse(opened);
    if (sink.highEnd == 0) {
        why = hexFileName(path) + ": no data";
        return refuse(true);
    }

    diagnosticf(stdout, "%s: %d bytes, [0x%08x - 0x%08x]\n", "readHexFile", static_cast<int>(sink.highEnd), 0u,
                sink.highEnd);

    uint8_t *result = sink.image.take(sink.highEnd);
    if (!result) {
        why = hexFileName(path) + ": out of memory";
        return refuse(true);
    }
    *data = result;
    *size = sink.highEnd;
    *base = sink.imageBase;
    return true;
}

bool readBinaryFile(const char *path, uint8_t **data, uint32_t *size)
{
    if (!data || !size)
        return false;
    *data = nullptr;
    *size = 0;
    if (!path)
        return false;

    FileStatus st;
    if (!fileStatus(path, st)) {
        std::perror(path);
        return false;
    }
    if (st.folder) {
        errno = EISDIR;
        std::perror(path);
        return false;
    }
    if (st.size > UINT32_MAX) {
        errno = EFBIG;
        std::perror(path);
        return false;
    }
    const uint32_t fileSize = static_cast<uint32_t>(st.size);

    File file(openFile(path, "rb"));
    if (!file) {
        std::perror(path);
        return false;
    }
    MallocBuffer buffer(static_cast<uint8_t *>(std::malloc(fileSize ? fileSize : 1)));
    if (!buffer) {
        errno = ENOMEM;
        std::perror(path);
        return false;
    }
    const size_t got = std::fread(buffer.get(), 1, fileSize, file.get());
    if (got != fileSize) {
        if (std::ferror(file.get()))
            std::perror(path);
        else
            diagnosticf(stderr, "%s: file ended after %lu of %lu bytes\n", path,
                         static_cast<unsigned long>(got), static_cast<unsigned long>(fileSize));
        return false;
    }

    *data = buffer.release();
    *size = fileSize;
    return true;
}
