/*
 * Draws random data records that stay between genFlashStart and genFlashEnd, and prints them for a
 * failing property. genRecord() makes one record; genRecords() uses it for single records and for
 * the first record of each run, then joins all of them into one list in file order. Bytes come
 * from backgroundByte(), which depends on the address alone, so overlapping records agree unless
 * anyBytes lets some of them differ.
 */
#include "HexGenerators.h"

#include <algorithm>
#include <iomanip>

void showValue(const DataRecord &r, std::ostream &os)
{
    // A uint8_t would print as a character, hence the casts to unsigned.
    os << "{0x" << std::hex << std::setw(8) << std::setfill('0') << r.address << ", style 0x" << unsigned(r.style)
       << ", " << std::dec << r.bytes.size() << " bytes:";
    for (uint8_t b : r.bytes)
        os << ' ' << std::hex << std::setw(2) << std::setfill('0') << unsigned(b);
    os << std::dec << "}";
}

void showValue(const HexFileStyle &s, std::ostream &os)
{
    os << "{crlf " << s.crlf << ", textAfterEnd " << s.textAfterEnd << ", lastLineEnd " << s.lastLineEnd << "}";
}

uint8_t backgroundByte(uint32_t address)
{
    // The product wraps at 32 bits, and two parts of it are mixed so that neighbouring addresses
    // get unrelated values. Address 1 gives 0x9E3779B1, so 0x9E ^ 0xEF = 0x71.
    uint32_t x = address * 2654435761u;
    return static_cast<uint8_t>(x >> 24 ^ x >> 11);
}

rc::Gen<DataRecord> genRecord(bool anyBytes)
{
    using namespace rc;
    // Upper bounds are exclusive, so each address lies below genFlashEnd. The second choice covers
    // 512 bytes on either side of the first 64 KiB boundary.
    const Gen<uint32_t> address = gen::weightedOneOf<uint32_t>({
        {4, gen::map(gen::inRange<uint32_t>(0, 1024), [](uint32_t o) { return genFlashStart + o; })},
        {2, gen::map(gen::inRange<uint32_t>(0, 1024), [](uint32_t o) { return genFlashStart + 0xFE00 + o; })},
        {1, gen::map(gen::inRange<uint32_t>(0, 512), [](uint32_t o) { return genFlashEnd - 512 + o; })},
        {1, gen::inRange<uint32_t>(genFlashStart, genFlashEnd)},
    });
    return gen::exec([=] {
        DataRecord r;
        const uint32_t at = *address;
        const size_t room = genFlashEnd - at;
        // room is at least 1, so a record is never empty. At 0x081FFFF0 a drawn length of 200 is
        // cut to 16.
        const size_t length = std::min<size_t>(
            *gen::weightedOneOf<size_t>({{1, gen::inRange<size_t>(1, 8)}, {3, gen::inRange<size_t>(1, 256)}}), room);
        r.address = at;
        // Even with anyBytes, three records in four keep the background.
        const bool background = !anyBytes || *gen::weightedElement<bool>({{3, true}, {1, false}});
        if (background) {
            for (size_t i = 0; i < length; ++i)
                r.bytes.push_back(backgroundByte(at + static_cast<uint32_t>(i)));
        } else {
            r.bytes = *gen::container<Bytes>(length, gen::arbitrary<uint8_t>());
        }
        // Every style as likely at any size (arbitrary() alone would favour the
        // low bits in the first cases).
        r.style = *gen::weightedOneOf<uint8_t>(
            {{3, gen::just<uint8_t>(0)}, {1, gen::resize(100, gen::inRange<uint8_t>(0, 128))}});
        return r;
    });
}

rc::Gen<std::vector<DataRecord>> genRecords(bool anyBytes, int maxRecords)
{
    using namespace rc;
    // A run: the first record's place, then each next record where the one
    // before it ends, of the same length or (now and then) another.
    const Gen<std::vector<DataRecord>> run = gen::exec([anyBytes] {
        const DataRecord first = *genRecord(anyBytes);
        std::vector<DataRecord> records{first};
        const size_t count = *gen::inRange<size_t>(1, 8);
        const bool sameLength = *gen::weightedElement<bool>({{3, true}, {1, false}});
        for (size_t i = 0; i < count; ++i) {
            // Valid only until the push_back() below, which may move the records.
            const DataRecord &last = records.back();
            const uint32_t at = last.address + static_cast<uint32_t>(last.bytes.size());
            const size_t length =
                sameLength ? first.bytes.size() : *gen::inRange<size_t>(1, 256);
            // Ends the run instead of shortening the record, so equal lengths stay equal. A first
            // record that reaches the flash end stays alone.
            if (at + length > genFlashEnd)
                break;
            DataRecord r;
            r.address = at;
            // Decided for each record anew, so one run can mix both kinds.
            if (anyBytes && *gen::weightedElement<bool>({{3, false}, {1, true}})) {
                r.bytes = *gen::container<Bytes>(length, gen::arbitrary<uint8_t>());
            } else {
                for (size_t k = 0; k < length; ++k)
                    r.bytes.push_back(backgroundByte(at + static_cast<uint32_t>(k)));
            }
            records.push_back(std::move(r));
        }
        return records;
    });
    const Gen<std::vector<DataRecord>> single =
        gen::map(genRecord(anyBytes), [](DataRecord r) { return std::vector<DataRecord>{std::move(r)}; });
    const Gen<std::vector<DataRecord>> chunk = gen::weightedOneOf<std::vector<DataRecord>>({{2, single}, {1, run}});
    // The size limits the chunks, not the records: maxRecords 30 allows 10 chunks, and a run
    // counts as one. nonEmpty() rules out a file without data.
    return gen::map(gen::nonEmpty(gen::resize(std::max(1, maxRecords / 3),
                                              gen::container<std::vector<std::vector<DataRecord>>>(chunk))),
                    [](const std::vector<std::vector<DataRecord>> &chunks) {
                        std::vector<DataRecord> records;
                        for (const auto &c : chunks)
                            records.insert(records.end(), c.begin(), c.end());
                        return records;
                    });
}

rc::Gen<HexFileStyle> genFileStyle()
{
    using namespace rc;
    return gen::exec([] {
        HexFileStyle s;
        s.crlf = *gen::arbitrary<bool>();
        s.textAfterEnd = *gen::arbitrary<bool>();
        s.lastLineEnd = *gen::arbitrary<bool>();
        return s;
    });
}
