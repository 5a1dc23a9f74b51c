#include "FirmwareImage.h"
#include "FileOpen.h"
#include "HexFileWalk.h"
#include "TextFormat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <new>

namespace {

// The segment that holds address, or the first one above it (segments.end()
// when there is none).
std::vector<FirmwareSegment>::const_iterator segmentFrom(const std::vector<FirmwareSegment> &segments,
                                                         uint32_t address)
{
    auto it = std::upper_bound(segments.begin(), segments.end(), address,
                               [](uint32_t a, const FirmwareSegment &s) { return a < s.address; });
    if (it != segments.begin()) {
        const auto before = std::prev(it);
        if (address - before->address < before->bytes.size())
            return before;
    }
    return it;
}

// The data of a file while it is read. Every byte is kept once, in the
// pool, in the order the file first gave it; pieces say where the bytes of
// each address range lie in the pool and which lines gave them. A piece
// grows by the records that continue it on the following lines with the
// same length, so that a file written in order makes one piece for each run
// of lines without an address record between them, and the line of any of
// its bytes is firstLine + offset / recordLength.
class SparseSink : public HexRecordSink {
public:
    bool data(uint32_t upper, const HexRecord &rec, unsigned line, std::string &problem) override
    {
        if (rec.dataLen <= 0)
            return true;
        const uint32_t address = upper + rec.address; // at most 0xffffffff
        const uint64_t end = uint64_t(address) + uint64_t(rec.dataLen);
        if (end > UINT32_MAX) {
            problem = formatText("data at 0x%08x runs past the end of the address space", address);
            return false;
        }
        const uint32_t last = static_cast<uint32_t>(end);
        if (pool_.capacity() == 0)
            pool_.reserve(expected_);

        // The pieces the record meets: their bytes must be the record's.
        auto first = pieces_.upper_bound(address);
        if (first != pieces_.begin() && std::prev(first)->second.end > address)
            --first;
        for (auto p = first; p != pieces_.end() && p->first < last; ++p) {
            const uint32_t from = std::max(p->first, address);
            const uint32_t to = std::min(p->second.end, last);
            for (uint32_t at = from; at < to; ++at) {
                if (pool_[p->second.pool + (at - p->first)] != rec.data[at - address]) {
                    problem = formatText("data at 0x%08x differs from line %u", at, lineOf(*p, at));
                    return false;
                }
            }
        }

        // Keep what no earlier record gave.
        uint32_t at = address;
        for (auto p = first; p != pieces_.end() && p->first < last; ++p) {
            if (p->first > at)
                keep(rec, address, at, p->first, line);
            at = std::max(at, p->second.end);
        }
        if (at < last)
            keep(rec, address, at, last, line);
        return true;
    }

    bool empty() const { return pieces_.empty(); }

    // Room for the data of a file of fileBytes: two digits a byte at least.
    // Taken with the first data, so that a file refused before any (one
    // that is no HEX file at all, say) costs nothing.
    void expect(uint64_t fileBytes)
    {
        expected_ = static_cast<size_t>(std::min<uint64_t>(fileBytes / 2, 64u << 20));
    }

    // The lines the data came from, in address order.
    std::vector<FirmwareLines> lines() const
    {
        std::vector<FirmwareLines> result;
        result.reserve(pieces_.size());
        for (const auto &p : pieces_)
            result.push_back(FirmwareLines{p.first, p.second.end, p.second.firstLine, p.second.recordLength});
        return result;
    }

    // The segments of the data; the sink is left empty.
    std::vector<FirmwareSegment> segments()
    {
        std::vector<FirmwareSegment> result;
        auto piece = pieces_.begin();
        while (piece != pieces_.end()) {
            // The pieces that touch make one segment; a file written in
            // order has them one after the other in the pool as well.
            const uint32_t start = piece->first;
            auto next = std::next(piece);
            bool inPoolOrder = true;
            for (auto p = piece; next != pieces_.end() && next->first == p->second.end; p = next++) {
                if (next->second.pool != p->second.pool + (p->second.end - p->first))
                    inPoolOrder = false;
            }
            const uint32_t end = std::prev(next)->second.end;
            FirmwareSegment segment{start, {}};
            if (inPoolOrder && piece->second.pool == 0 && end - start == pool_.size()) {
                segment.bytes = std::move(pool_); // the whole pool: no copy
            } else {
                segment.bytes.reserve(end - start);
                for (; piece != next; ++piece) {
                    const auto bytes = pool_.begin() + static_cast<std::ptrdiff_t>(piece->second.pool);
                    segment.bytes.insert(segment.bytes.end(), bytes,
                                         bytes + static_cast<std::ptrdiff_t>(piece->second.end - piece->first));
                }
            }
            result.push_back(std::move(segment));
            piece = next;
        }
        pieces_.clear();
        pool_ = std::vector<uint8_t>();
        return result;
    }

private:
    struct Piece {
        uint32_t end;          // one past its last address
        size_t pool;           // where its bytes start in the pool
        unsigned firstLine;    // the line of its first record
        unsigned lastLine;     // the line of its last record
        uint32_t recordLength; // the bytes each of its records gave
    };
    using Pieces = std::map<uint32_t, Piece>; // by start address, apart from each other

    static unsigned lineOf(const Pieces::value_type &p, uint32_t address)
    {
        return p.second.firstLine + (address - p.first) / p.second.recordLength;
    }

    // Keeps the record's bytes from..to (a range no piece holds), growing the
    // piece that ends there when it can.
    void keep(const HexRecord &rec, uint32_t recordAddress, uint32_t from, uint32_t to, unsigned line)
    {
        const uint32_t length = to - from;
        const uint8_t *bytes = rec.data + (from - recordAddress);
        auto next = pieces_.lower_bound(from);
        if (next != pieces_.begin()) {
            Piece &before = std::prev(next)->second;
            const uint32_t beforeStart = std::prev(next)->first;
            if (before.end == from && before.pool + (before.end - beforeStart) == pool_.size()
                && before.lastLine + 1 == line && before.recordLength == length) {
                pool_.insert(pool_.end(), bytes, bytes + length);
                before.end = to;
                before.lastLine = line;
                return;
            }
        }
        pieces_.emplace_hint(next, from, Piece{to, pool_.size(), line, line, length});
        pool_.insert(pool_.end(), bytes, bytes + length);
    }

    Pieces pieces_;
    std::vector<uint8_t> pool_;
    size_t expected_ = 0;
};

} // namespace

uint32_t FirmwareImage::start() const
{
    return segments.empty() ? 0 : segments.front().address;
}

uint32_t FirmwareImage::end() const
{
    if (segments.empty())
        return 0;
    const FirmwareSegment &last = segments.back();
    return last.address + static_cast<uint32_t>(last.bytes.size());
}

uint32_t FirmwareImage::dataBytes() const
{
    uint32_t total = 0;
    for (const FirmwareSegment &s : segments)
        total += static_cast<uint32_t>(s.bytes.size());
    return total;
}

bool FirmwareImage::covers(uint32_t address, uint32_t n) const
{
    if (n == 0)
        return true;
    const auto it = segmentFrom(segments, address);
    return it != segments.end() && it->address <= address
        && uint64_t(address) + n <= uint64_t(it->address) + it->bytes.size();
}

void FirmwareImage::read(uint32_t address, uint8_t *out, uint32_t n, uint8_t fill) const
{
    if (n == 0)
        return;
    std::memset(out, fill, n);
    const uint64_t end = uint64_t(address) + n;
    for (auto it = segmentFrom(segments, address); it != segments.end() && it->address < end; ++it) {
        const uint64_t from = std::max<uint64_t>(it->address, address);
        const uint64_t to = std::min<uint64_t>(uint64_t(it->address) + it->bytes.size(), end);
        std::memcpy(out + (from - address), it->bytes.data() + (from - it->address), static_cast<size_t>(to - from));
    }
}

bool FirmwareImage::firstOutside(uint32_t from, uint64_t to, unsigned *line, uint32_t *address) const
{
    bool found = false;
    unsigned firstLine = 0;
    uint32_t firstAddress = 0;
    // A run's bytes below from come first in it (its first byte is on its
    // first line); of those above to, the lowest is on the earliest line.
    auto consider = [&](unsigned l, uint32_t a) {
        if (!found || l < firstLine || (l == firstLine && a < firstAddress)) {
            found = true;
            firstLine = l;
            firstAddress = a;
        }
    };
    if (lines.empty()) {
        for (const FirmwareSegment &s : segments) {
            const uint64_t end = uint64_t(s.address) + s.bytes.size();
            if (s.address < from)
                consider(0, s.address);
            else if (end > to)
                consider(0, static_cast<uint32_t>(std::max<uint64_t>(s.address, to)));
            if (found)
                break; // sorted: the lowest address comes first
        }
    } else {
        for (const FirmwareLines &run : lines) {
            if (run.address < from) {
                consider(run.firstLine, run.address);
            } else if (run.end > to) {
                const uint32_t at = static_cast<uint32_t>(std::max<uint64_t>(run.address, to));
                consider(run.firstLine + (at - run.address) / run.recordLength, at);
            }
        }
    }
    if (found) {
        if (line)
            *line = firstLine;
        if (address)
            *address = firstAddress;
    }
    return found;
}

bool readFirmwareImage(const char *path, FirmwareImage &image, std::string *reason)
{
    image.segments.clear();
    image.lines.clear();
    if (reason)
        reason->clear();
    std::string why;
    if (!path) {
        why = "no firmware file given";
    } else {
        try {
            SparseSink sink;
            FileStatus file;
            if (fileStatus(path, file) && file.size > 0)
                sink.expect(file.size);
            if (walkHexFile(path, sink, why)) {
                if (sink.empty()) {
                    why = hexFileName(path) + ": no data";
                } else {
                    image.lines = sink.lines();
                    image.segments = sink.segments();
                }
            }
        } catch (const std::bad_alloc &) {
            image.segments.clear();
            image.lines.clear();
            why = hexFileName(path) + ": out of memory";
        }
    }
    if (reason)
        *reason = why;
    return why.empty();
}

std::vector<FirmwareSegment> firmwareWritePieces(const FirmwareImage &image)
{
    constexpr uint32_t mergeGap = 16;
    std::vector<FirmwareSegment> pieces;
    for (const FirmwareSegment &segment : image.segments) {
        if (!pieces.empty()) {
            FirmwareSegment &last = pieces.back();
            const uint32_t lastEnd = last.address + static_cast<uint32_t>(last.bytes.size());
            if (segment.address - lastEnd < mergeGap) {
                last.bytes.resize(segment.address - last.address, 0xFF);
                last.bytes.insert(last.bytes.end(), segment.bytes.begin(), segment.bytes.end());
                continue;
            }
        }
        pieces.push_back(segment);
    }
    return pieces;
}
