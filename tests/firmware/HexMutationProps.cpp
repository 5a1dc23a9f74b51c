// Properties of the HEX readers on damaged files: a valid file with any
// change of a character, a line or its length is refused with a reason or
// read as before, and every file is read as the format's rules say, with
// memory that follows the file's data and never the span of its addresses.
#include "AllocationPeak.h"
#include "FirmwareFile.h"
#include "FirmwareImage.h"
#include "HexGenerators.h"
#include "TestFiles.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

namespace {

// How a valid file is changed.
struct Mutation {
    enum Kind { Replace, Insert, InsertRun, Delete, Truncate, DuplicateLine, DropLine, SwapLines };
    Kind kind = Replace;
    size_t at = 0;    // a character, or a line
    size_t other = 0; // the second line of a swap, the line a duplicate goes before
    char c = 0;       // the character put in
    size_t run = 0;   // how many of it (InsertRun)

    // Whether it changes one character or the length only (else lines).
    bool ofCharacters() const { return kind <= Truncate; }
};

const char *const kindNames[] = {"replace", "insert", "insert run", "delete", "truncate",
                                 "duplicate line", "drop line", "swap lines"};

std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(from));
            break;
        }
        lines.push_back(text.substr(from, nl + 1 - from));
        from = nl + 1;
    }
    return lines;
}

std::string mutated(const std::string &text, const Mutation &m)
{
    std::string out = text;
    switch (m.kind) {
    case Mutation::Replace:
        out[m.at % out.size()] = m.c;
        return out;
    case Mutation::Insert:
        return out.insert(m.at % (out.size() + 1), 1, m.c);
    case Mutation::InsertRun:
        return out.insert(m.at % (out.size() + 1), m.run, m.c);
    case Mutation::Delete:
        return out.erase(m.at % out.size(), 1);
    case Mutation::Truncate:
        return out.substr(0, m.at % out.size());
    default:
        break;
    }
    std::vector<std::string> lines = splitLines(text);
    if (!lines.back().empty() && lines.back().back() != '\n')
        lines.back() += '\n'; // lines moved about keep their ends
    const size_t a = m.at % lines.size();
    const size_t b = m.other % lines.size();
    if (m.kind == Mutation::DuplicateLine)
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(b), lines[a]);
    else if (m.kind == Mutation::DropLine)
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(a));
    else
        std::swap(lines[a], lines[b]);
    out.clear();
    for (const std::string &l : lines)
        out += l;
    return out;
}

rc::Gen<Mutation> genMutation()
{
    using namespace rc;
    return gen::exec([] {
        Mutation m;
        // Each kind and place as likely at any size.
        m.kind = static_cast<Mutation::Kind>(*gen::resize(100, gen::inRange(0, 8)));
        m.at = *gen::resize(100, gen::inRange<size_t>(0, 1u << 20));
        m.other = *gen::resize(100, gen::inRange<size_t>(0, 1u << 20));
        // Characters that mean something to a reader, and any other.
        m.c = *gen::weightedOneOf<char>({
            {4, gen::elementOf(std::string("0123456789ABCDEFabcdef"))},
            {2, gen::elementOf(std::string(":\n\r \t\v\f"))},
            {1, gen::elementOf(std::string("GgXx-+\0", 7))},
            {1, gen::arbitrary<char>()},
        });
        m.run = *gen::inRange<size_t>(1, 3000);
        return m;
    });
}

void showValue(const Mutation &m, std::ostream &os)
{
    os << kindNames[m.kind] << " at " << m.at << " other " << m.other << " char " << int(m.c) << " run " << m.run;
}

struct FreeDeleter {
    void operator()(uint8_t *p) const { std::free(p); }
};

// What readHexFile() made of a file (its image as it gave it: a line-level
// mutation can make one of 128 MiB).
struct ContiguousRead {
    bool ok = false;
    std::string reason;
    std::unique_ptr<uint8_t, FreeDeleter> image;
    uint32_t size = 0;
    uint32_t base = 0;

    bool sameAs(const ContiguousRead &o) const
    {
        return base == o.base && size == o.size && std::memcmp(image.get(), o.image.get(), size) == 0;
    }
};

constexpr uint8_t hexFill = 0xA7;

ContiguousRead readContiguous(const std::string &path)
{
    ContiguousRead r;
    uint8_t *data = nullptr;
    testing::internal::CaptureStdout();
    r.ok = readHexFile(path.c_str(), &data, &r.size, &r.base, hexFill, &r.reason);
    testing::internal::GetCapturedStdout();
    if (r.ok)
        r.image.reset(data);
    return r;
}

// Whether n bytes from p are all fill (the images of line-level mutations
// can span 128 MiB, so a block at a time).
bool allFill(const uint8_t *p, size_t n)
{
    static const Bytes fill(1u << 16, hexFill);
    for (size_t done = 0; done < n;) {
        const size_t step = std::min(n - done, fill.size());
        if (std::memcmp(p + done, fill.data(), step) != 0)
            return false;
        done += step;
    }
    return true;
}

// The model's bytes, laid out as readHexFile() lays them.
bool sameImage(const ModelRead &model, const ContiguousRead &read)
{
    if (read.base != model.base || read.size != model.size)
        return false;
    size_t next = 0; // where the fill since the last data byte starts
    for (const auto &b : model.bytes) {
        const size_t at = b.first - model.base;
        if (!allFill(read.image.get() + next, at - next) || read.image.get()[at] != b.second)
            return false;
        next = at + 1;
    }
    return true;
}

std::map<uint32_t, uint8_t> bytesOf(const FirmwareImage &image)
{
    std::map<uint32_t, uint8_t> bytes;
    for (const FirmwareSegment &s : image.segments)
        for (size_t i = 0; i < s.bytes.size(); ++i)
            bytes.emplace(s.address + static_cast<uint32_t>(i), s.bytes[i]);
    return bytes;
}

} // namespace

RC_GTEST_PROP(HexMutationProperty, RefusedOrReadAsTheFormatSays, ())
{
    // A valid file: records whose overlaps agree.
    const auto records = *genRecords(false, 12);
    const HexText file = writeHexFile(records, *genFileStyle());
    const Mutation m = *genMutation();
    const std::string text = mutated(file.text, m);
    RC_TAG(kindNames[m.kind]);

    TempDir dir;
    const std::string path = dir.file("firmware.hex");
    writeFile(path, file.text);
    FirmwareImage original;
    std::string reason;
    RC_ASSERT(readFirmwareImage(path.c_str(), original, &reason));
    // readHexFile() may refuse it: it wants no data below its first
    // extended linear address.
    const ContiguousRead originalContiguous = readContiguous(path);

    writeFile(path, text);
    FirmwareImage image;
    size_t peak = 0;
    bool ok = false;
    {
        const AllocationPeak memory;
        ok = readFirmwareImage(path.c_str(), image, &reason);
        peak = memory.bytes();
    }
    const ContiguousRead contiguous = readContiguous(path);
    RC_CLASSIFY(ok, "read");

    // As the format's rules say, refusals with the same sentence.
    const ModelRead sparse = modelReadSparse(text, "firmware.hex");
    RC_ASSERT(ok == sparse.ok);
    if (ok) {
        RC_ASSERT(reason.empty());
        RC_ASSERT(bytesOf(image) == sparse.bytes);
    } else {
        RC_ASSERT(reason == sparse.reason);
        RC_ASSERT(image.empty());
    }
    const ModelRead model = modelReadContiguous(text, "firmware.hex", maxHexImageSize);
    RC_ASSERT(contiguous.ok == model.ok);
    if (contiguous.ok)
        RC_ASSERT(sameImage(model, contiguous));
    else
        RC_ASSERT(contiguous.reason == model.reason);

    // A changed character, or a shorter file, is refused or changes nothing.
    if (m.ofCharacters()) {
        if (ok)
            RC_ASSERT(bytesOf(image) == bytesOf(original));
        if (contiguous.ok) {
            RC_ASSERT(originalContiguous.ok);
            RC_ASSERT(contiguous.sameAs(originalContiguous));
        }
    }

    // Memory: the line buffer, room for the data the file can hold (two
    // digits a byte) and its copy into segments.
    RC_ASSERT(peak <= 128 * 1024 + 2 * text.size());
}
