#include "FirmwareFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <sys/types.h>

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

// A field of n characters (2 or 4) decodes as strtol(field, 0, 16) decodes
// it once copied into a zero-terminated buffer of its own: leading blanks and
// a sign are accepted, and conversion stops at the first character that is
// not a hex digit. hexByte() and hexWord() decode plain hex digits, the usual
// case, directly and leave everything else to strtol.
long hexFieldSlow(const char *s, int n)
{
    char field[8];
    std::memcpy(field, s, static_cast<size_t>(n));
    field[n] = '\0';
    return std::strtol(field, nullptr, 16);
}

inline long hexByte(const char *s)
{
    const int high = hexDigit(s[0]);
    const int low = hexDigit(s[1]);
    if ((high | low) >= 0)
        return high * 16 + low;
    return hexFieldSlow(s, 2);
}

inline long hexWord(const char *s)
{
    const int d0 = hexDigit(s[0]);
    const int d1 = hexDigit(s[1]);
    const int d2 = hexDigit(s[2]);
    const int d3 = hexDigit(s[3]);
    if ((d0 | d1 | d2 | d3) >= 0)
        return ((d0 * 16 + d1) * 16 + d2) * 16 + d3;
    return hexFieldSlow(s, 4);
}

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

    const size_t len = std::strcspn(line, "\r\n");
    line[len] = '\0';
    if (len == 0)
        return hexRecordEmptyLine;
    if (len <= 8 || line[0] != ':')
        return hexRecordMalformed;

    const long count = hexByte(line + 1);
    if (count < 0)
        return hexRecordMalformed;
    rec->address = static_cast<uint16_t>(hexWord(line + 3));
    rec->type = static_cast<int>(hexByte(line + 7));
    if (len < static_cast<size_t>(2 * count + 11))
        return hexRecordMalformed;

    const char *p = line + 9;
    for (long i = 0; i < count; ++i, p += 2)
        rec->data[i] = static_cast<uint8_t>(hexByte(p));
    rec->dataLen = static_cast<int>(count);
    rec->checksum = static_cast<uint8_t>(hexByte(p));

    return rec->checksum == hexRecordChecksum(*rec) ? hexRecordOk : hexRecordMalformed;
}

bool readHexFile(const char *path, uint8_t **data, uint32_t *size, uint32_t *base, uint8_t fill)
{
    if (base)
        *base = 0;
    if (!path || !data || !size || !base)
        return false;

    File file(std::fopen(path, "rb"));
    if (!file)
        return false;
    std::setvbuf(file.get(), nullptr, _IOFBF, 1 << 16);

    WorkingImage image(fill);
    if (!image.reserve(65536))
        return false;

    uint32_t imageBase = 0;
    uint32_t upper = 0;
    uint32_t highEnd = 0;
    bool dataSeen = false;
    HexRecord rec;
    while (readHexRecord(&rec, file.get()) == hexRecordOk) {
        if (rec.type == 0) {
            const uint32_t address = upper + rec.address; // at most 0xffffffff
            if (upper < imageBase) {
                std::printf("readHexFile: data at 0x%08x lies below the image start 0x%08x\n", address,
                            imageBase);
                return false;
            }
            const uint64_t offset = uint64_t(upper - imageBase) + rec.address;
            const uint64_t end = offset + static_cast<uint64_t>(rec.dataLen);
            if (end > maxHexImageSize) {
                std::printf("readHexFile: data at 0x%08x lies too far above the image start 0x%08x\n",
                            address, imageBase);
                return false;
            }
            dataSeen = true;
            if (end > highEnd)
                highEnd = static_cast<uint32_t>(end);
            if (!image.reserve(highEnd))
                return false;
            if (rec.dataLen > 0)
                std::memcpy(image.bytes() + offset, rec.data, static_cast<size_t>(rec.dataLen));
        } else if (rec.type == 4) {
            // An extended linear address record needs its two address bytes;
            // a shorter one is as unusable as a malformed line.
            if (rec.dataLen < 2)
                break;
            upper = (uint32_t(rec.data[0]) << 24) | (uint32_t(rec.data[1]) << 16);
            // The image starts at the first non-zero upper address, but only
            // while no data has been placed: moving the start afterwards
            // would shift the data already read.
            if (imageBase == 0 && !dataSeen)
                imageBase = upper;
        }
    }

    std::printf("%s: %d bytes, [0x%08x - 0x%08x]\n", "readHexFile", static_cast<int>(highEnd), 0u,
                highEnd);
    file.reset();

    uint8_t *result = image.take(highEnd);
    if (!result)
        return false;
    *data = result;
    *size = highEnd;
    *base = imageBase;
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

#ifdef _WIN32
    struct _stat64 st;
    if (_stat64(path, &st) != 0) {
#else
    struct stat st;
    if (stat(path, &st) != 0) {
#endif
        std::perror(path);
        return false;
    }
    if ((st.st_mode & S_IFMT) == S_IFDIR) {
        errno = EISDIR;
        std::perror(path);
        return false;
    }
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
        errno = EFBIG;
        std::perror(path);
        return false;
    }
    const uint32_t fileSize = static_cast<uint32_t>(st.st_size);

    File file(std::fopen(path, "rb"));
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
            std::fprintf(stderr, "%s: file ended after %lu of %lu bytes\n", path,
                         static_cast<unsigned long>(got), static_cast<unsigned long>(fileSize));
        return false;
    }

    *data = buffer.release();
    *size = fileSize;
    return true;
}
