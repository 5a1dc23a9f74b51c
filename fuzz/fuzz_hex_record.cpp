// Feeds arbitrary bytes, as a stream of lines, to readHexRecord() and checks
// what it reports about each line.
#include "FirmwareFile.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    FILE *stream = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (!stream)
        return 0;

    HexRecord rec;
    for (;;) {
        const int result = readHexRecord(&rec, stream);
        if (result == hexRecordEnd || result == hexRecordReadError)
            break;
        if (result == hexRecordOk) {
            if (rec.dataLen < 0 || rec.dataLen > 255 || rec.checksum != hexRecordChecksum(rec))
                std::abort();
        } else if (result != hexRecordMalformed && result != hexRecordEmptyLine) {
            std::abort();
        }
    }
    std::fclose(stream);
    return 0;
}
