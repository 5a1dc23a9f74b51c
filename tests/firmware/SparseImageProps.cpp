// Properties of the sparse image: any records written as a HEX file read as
// exactly their bytes, holes left out, and disagreeing overlaps refused; what
// an update writes of any image.
#include "FirmwareImage.h"
#include "HexGenerators.h"
#include "TestFiles.h"

#include <cstdio>
#include <map>
#include <utility>

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

namespace {

using Blocks = std::vector<std::pair<uint32_t, Bytes>>;

Blocks blocksOf(const std::vector<FirmwareSegment> &segments)
{
    Blocks blocks;
    for (const FirmwareSegment &s : segments)
        blocks.emplace_back(s.address, s.bytes);
    return blocks;
}

// Runs of consecutive addresses.
Blocks blocksOf(const std::map<uint32_t, uint8_t> &bytes)
{
    Blocks blocks;
    for (const auto &b : bytes) {
        if (blocks.empty() || blocks.back().first + blocks.back().second.size() != b.first)
            blocks.emplace_back(b.first, Bytes());
        blocks.back().second.push_back(b.second);
    }
    return blocks;
}

// What the records must read as, worked out from the records alone: every
// byte from the first record that gave it, or the sentence refusing the
// first record that disagrees with an earlier one.
struct Expected {
    std::map<uint32_t, uint8_t> bytes;
    std::string refusal;
};

Expected expectedOf(const std::vector<DataRecord> &records, const std::vector<unsigned> &lines)
{
    Expected e;
    std::map<uint32_t, unsigned> lineOf;
    for (size_t r = 0; r < records.size(); ++r) {
        const DataRecord &rec = records[r];
        for (size_t i = 0; i < rec.bytes.size(); ++i) {
            const uint32_t at = rec.address + static_cast<uint32_t>(i);
            const auto known = e.bytes.find(at);
            if (known != e.bytes.end() && known->second != rec.bytes[i]) {
                char text[96];
                std::snprintf(text, sizeof text, "firmware.hex: line %u: data at 0x%08x differs from line %u",
                              lines[r], at, lineOf[at]);
                e.refusal = text;
                e.bytes.clear();
                return e;
            }
        }
        for (size_t i = 0; i < rec.bytes.size(); ++i) {
            const uint32_t at = rec.address + static_cast<uint32_t>(i);
            if (e.bytes.emplace(at, rec.bytes[i]).second)
                lineOf[at] = lines[r];
        }
    }
    return e;
}

} // namespace

RC_GTEST_PROP(SparseImageProperty, ReadsExactlyTheRecordsBytesOrRefusesTheFirstDisagreement, ())
{
    const auto records = *genRecords(true, 40);
    const HexFileStyle style = *genFileStyle();
    const HexText file = writeHexFile(records, style);
    const Expected expected = expectedOf(records, file.recordLines);
    RC_CLASSIFY(expected.refusal.empty(), "accepted");

    TempDir dir;
    const std::string path = dir.file("firmware.hex");
    writeFile(path, file.text);
    FirmwareImage image;
    std::string reason;
    const bool ok = readFirmwareImage(path.c_str(), image, &reason);

    if (!expected.refusal.empty()) {
        RC_ASSERT(!ok);
        RC_ASSERT(reason == expected.refusal);
        RC_ASSERT(image.empty());
        return;
    }
    RC_ASSERT(ok);
    RC_ASSERT(reason.empty());
    // Every byte given is there with its value, and nothing else: the
    // segments are the runs of given addresses, sorted and apart.
    RC_ASSERT(blocksOf(image.segments) == blocksOf(expected.bytes));
    RC_ASSERT(image.dataBytes() == expected.bytes.size());
    RC_ASSERT(image.start() == expected.bytes.begin()->first);
    RC_ASSERT(image.end() == expected.bytes.rbegin()->first + 1);
    // The accessors agree at the edges of every hole.
    for (const auto &b : expected.bytes) {
        RC_ASSERT(image.covers(b.first, 1));
        for (const uint32_t beside : {b.first - 1, b.first + 1}) {
            if (!expected.bytes.count(beside)) {
                RC_ASSERT(!image.covers(beside, 1));
                uint8_t out = 0;
                image.read(beside, &out, 1, 0x5A);
                RC_ASSERT(out == 0x5A);
            }
        }
    }
}

namespace {

// An image as FirmwareImage promises it: sorted segments apart from each
// other, anywhere in the address space; gaps both shorter and longer than
// the 16 bytes an update fills.
rc::Gen<FirmwareImage> genImage()
{
    using namespace rc;
    return gen::exec([] {
        FirmwareImage image;
        uint64_t at = *gen::weightedOneOf<uint32_t>({{3, gen::inRange<uint32_t>(genFlashStart, genFlashStart + 64)},
                                                     {1, gen::arbitrary<uint32_t>()}});
        const size_t count = *gen::inRange<size_t>(1, 12);
        for (size_t i = 0; i < count && at < 0xFFFFFFFFull; ++i) {
            const uint64_t length = std::min<uint64_t>(*gen::inRange<uint32_t>(1, 80), 0xFFFFFFFFull - at);
            FirmwareSegment s;
            s.address = static_cast<uint32_t>(at);
            s.bytes = *gen::container<Bytes>(static_cast<size_t>(length), gen::arbitrary<uint8_t>());
            image.segments.push_back(std::move(s));
            at += length + *gen::weightedOneOf<uint32_t>({{4, gen::inRange<uint32_t>(1, 40)},
                                                           {1, gen::inRange<uint32_t>(1, 100000)}});
        }
        return image;
    });
}

} // namespace

void showValue(const FirmwareImage &image, std::ostream &os)
{
    os << image.segments.size() << " segments:";
    for (const FirmwareSegment &s : image.segments)
        os << " [0x" << std::hex << s.address << " +" << std::dec << s.bytes.size() << "]";
}

RC_GTEST_PROP(WritePiecesProperty, CoverTheDataAndFillOnlyShortGaps, ())
{
    const FirmwareImage image = *genImage();
    const std::vector<FirmwareSegment> pieces = firmwareWritePieces(image);

    // Every piece byte is data with its value, or 0xFF in a gap of fewer
    // than 16 bytes between two segments of the same piece.
    std::map<uint32_t, uint8_t> data;
    for (const FirmwareSegment &s : image.segments)
        for (size_t i = 0; i < s.bytes.size(); ++i)
            data.emplace(s.address + static_cast<uint32_t>(i), s.bytes[i]);
    size_t dataSeen = 0;
    uint64_t lastEnd = 0;
    bool first = true;
    for (const FirmwareSegment &p : pieces) {
        RC_ASSERT(!p.bytes.empty());
        const uint64_t end = uint64_t(p.address) + p.bytes.size();
        RC_ASSERT(end <= 0x100000000ull);
        if (!first) {
            // In address order, and never in the same 4-byte flash word.
            RC_ASSERT(p.address >= lastEnd);
            RC_ASSERT((lastEnd - 1) / 4 < p.address / 4);
        }
        RC_ASSERT(data.count(p.address) == 1u);
        RC_ASSERT(data.count(static_cast<uint32_t>(end - 1)) == 1u);
        uint64_t gapStart = 0;
        bool inGap = false;
        for (size_t i = 0; i < p.bytes.size(); ++i) {
            const uint32_t at = p.address + static_cast<uint32_t>(i);
            const auto d = data.find(at);
            if (d != data.end()) {
                RC_ASSERT(p.bytes[i] == d->second);
                ++dataSeen;
                if (inGap)
                    RC_ASSERT(at - gapStart < 16u);
                inGap = false;
            } else {
                RC_ASSERT(p.bytes[i] == 0xFF);
                if (!inGap)
                    gapStart = at;
                inGap = true;
            }
        }
        lastEnd = end;
        first = false;
    }
    RC_ASSERT(dataSeen == data.size());
    // Gaps of 16 bytes or more are never written: they separate pieces.
    for (size_t i = 1; i < image.segments.size(); ++i) {
        const FirmwareSegment &a = image.segments[i - 1];
        const uint32_t gap = image.segments[i].address - (a.address + static_cast<uint32_t>(a.bytes.size()));
        if (gap >= 16) {
            bool separated = false;
            for (const FirmwareSegment &p : pieces)
                separated = separated || p.address == image.segments[i].address;
            RC_ASSERT(separated);
        }
    }
}
