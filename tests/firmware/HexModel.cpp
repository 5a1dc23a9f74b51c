/*
 * Writes Intel HEX text from data records and reads such text back under two different rules for
 * its data. Both reads share one walk through the text, which splits it into lines, checks each
 * record up to the end-of-file record and hands data and upper addresses to a DataRule. SparseRule
 * and ContiguousRule decide what data is accepted and keep it in a map by address; the two read
 * functions copy that map out once the walk has succeeded. A refusal ends the walk at once and
 * leaves its sentence in the result. The reader looks at characters and line numbers alone, so it
 * takes damaged text as well as what the writer makes.
 */
#include "HexModel.h"

#include <cstdio>

namespace {

const char digitsUpper[] = "0123456789ABCDEF";
const char digitsLower[] = "0123456789abcdef";

// Lays out count, address, type and data as bytes first, so that the checksum can be summed over
// them before they become digits. The count is a single byte, so n must not exceed 255; data may
// be null when n is 0.
std::string recordLine(uint16_t offset, int type, const uint8_t *data, size_t n, bool lower)
{
    Bytes fields = {static_cast<uint8_t>(n), static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
                    static_cast<uint8_t>(type)};
    fields.insert(fields.end(), data, data + n);
    unsigned sum = 0;
    for (uint8_t b : fields)
        sum += b;
    // The checksum brings the sum of all bytes to a multiple of 256. An end-of-file record has the
    // bytes 00 00 00 01, sum 1, and 0 - 1 cut to a byte is FF, which gives :00000001FF.
    fields.push_back(static_cast<uint8_t>(0u - sum));
    const char *digits = lower ? digitsLower : digitsUpper;
    std::string line = ":";
    for (uint8_t b : fields) {
        line += digits[b >> 4];
        line += digits[b & 15];
    }
    return line;
}

// Takes both cases, even mixed within a line; -1 marks any other character, and parse() relies on
// it to refuse the line before a value is computed.
int digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Eight lower-case digits with leading zeros; the refusal sentences are compared character by
// character, so this form matters.
std::string hex8(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", v);
    return text;
}

// The records of a file one line at a time, checked as the format wants
// them; what to do with the data is up to the reader.
struct Record {
    unsigned count = 0;
    uint16_t offset = 0;
    unsigned type = 0;
    Bytes data;
};

// Why the line t (without its line end and trailing blanks, not empty) is
// no record; empty when it is one, then in rec.
std::string parse(const std::string &t, Record &rec)
{
    if (t[0] != ':')
        return "not an Intel HEX record";
    // A line longer than any record is judged on what a record could hold.
    const size_t judged = t.size() > longestHexRecord ? longestHexRecord : t.size();
    for (size_t i = 1; i < judged; ++i) {
        if (digit(t[i]) < 0)
            return "not a hexadecimal digit";
    }
    // Reached when the first 521 characters hold nothing but digits after the colon; a stray
    // character among them is reported instead, however long the line is.
    if (t.size() > longestHexRecord)
        return "longer than any Intel HEX record (521 characters)";
    // A colon and the five bytes that even an empty record has (count, two of address, type,
    // checksum) take 1 + 2 * 5 = 11 characters.
    if (t.size() < 11)
        return "record too short";
    auto byteAt = [&t](size_t i) { return static_cast<unsigned>(digit(t[i]) * 16 + digit(t[i + 1])); };
    rec.count = byteAt(1);
    // A count of 4 asks for 2 * 4 + 11 = 19 characters, as in :0400000001020304F2. Once both
    // comparisons have passed, the byteAt() calls below stay inside the line.
    const size_t expected = 2 * rec.count + 11;
    if (t.size() < expected)
        return "record shorter than its byte count";
    if (t.size() > expected)
        return "characters after the checksum";
    rec.offset = static_cast<uint16_t>(byteAt(3) << 8 | byteAt(5));
    rec.type = byteAt(7);
    // The caller reuses one Record for all lines, so the bytes of the line before must go.
    rec.data.clear();
    unsigned sum = rec.count + byteAt(3) + byteAt(5) + rec.type;
    for (unsigned i = 0; i < rec.count; ++i) {
        rec.data.push_back(static_cast<uint8_t>(byteAt(9 + 2 * i)));
        sum += rec.data.back();
    }
    sum += byteAt(9 + 2 * rec.count);
    // For :0400000001020304F2 the bytes add up to 4 + 1 + 2 + 3 + 4 + 0xF2 = 256, which passes.
    if (sum % 256 != 0)
        return "bad checksum";
    return std::string();
}

// What a reader does with the data records of a file.
class DataRule {
public:
    virtual ~DataRule() = default;
    // Empty when taken, else why the file is refused.
    virtual std::string data(uint32_t upper, const Record &rec, unsigned line) = 0;
    // Does nothing by default, since data() is given the upper address with each record anyway; a
    // rule overrides it when the address record itself matters.
    virtual void upperAddress(uint32_t) {}
    // Asked at the end-of-file record: a file whose data records were all empty counts as having
    // no data.
    virtual bool hasData() const = 0;
};

// Walks the lines of text; result.reason set when refused.
void walk(const std::string &text, const std::string &name, DataRule &rule, ModelRead &result)
{
    std::vector<std::string> lines;
    size_t from = 0;
    // Text after the last line end counts as a line, but a line end closing the text starts no
    // further one, so the line total in the last refusal is right.
    while (from < text.size()) {
        size_t nl = text.find('\n', from);
        if (nl == std::string::npos)
            nl = text.size();
        lines.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    auto refuse = [&](unsigned line, const std::string &why) {
        result.ok = false;
        result.reason = name + ": " + (line ? "line " + std::to_string(line) + ": " : std::string()) + why;
    };

    // Holds from one extended linear address record to the next; data before the first such record
    // lies at its bare 16-bit offset.
    uint32_t upper = 0;
    Record rec;
    for (size_t i = 0; i < lines.size(); ++i) {
        const unsigned line = static_cast<unsigned>(i + 1);
        std::string t = lines[i];
        while (!t.empty() && blank(t.back()))
            t.pop_back();
        // A blank line is skipped but still counted, so the numbers in refusals match the text.
        if (t.empty())
            continue;
        const std::string problem = parse(t, rec);
        if (!problem.empty())
            return refuse(line, problem);
        switch (rec.type) {
        case 0: {
            const std::string why = rule.data(upper, rec, line);
            if (!why.empty())
                return refuse(line, why);
            break;
        }
        case 1:
            if (rec.count != 0)
                return refuse(line, "end-of-file record with data");
            if (!rule.hasData())
                return refuse(0, "no data");
            // Lines after the end-of-file record are not parsed, whatever they hold.
            result.ok = true;
            return;
        case 2:
            if (rec.count != 2)
                return refuse(line, "extended segment address record without its 2 address bytes");
            // A zero segment address changes nothing and is let through, without resetting upper.
            if (rec.data[0] || rec.data[1]) {
                char text[64];
                std::snprintf(text, sizeof text, "extended segment address 0x%02X%02X is not supported",
                              unsigned(rec.data[0]), unsigned(rec.data[1]));
                return refuse(line, text);
            }
            break;
        case 3:
        case 5:
            if (rec.count != 4)
                return refuse(line, "start address record without its 4 address bytes");
            break;
        case 4:
            if (rec.count != 2)
                return refuse(line, "extended linear address record without its 2 address bytes");
            // The two bytes are the top half of the address: 08 00 gives 0x08000000.
            upper = uint32_t(rec.data[0]) << 24 | uint32_t(rec.data[1]) << 16;
            rule.upperAddress(upper);
            break;
        default: {
            char text[32];
            std::snprintf(text, sizeof text, "unknown record type %02X", rec.type);
            return refuse(line, text);
        }
        }
    }
    // Holds for text of no characters at all; a file of blank lines has lines and is refused below
    // for its missing end-of-file record.
    if (lines.empty())
        return refuse(0, "empty file");
    refuse(0, "no end-of-file record (the file ends after line " + std::to_string(lines.size()) + ")");
}

class SparseRule : public DataRule {
public:
    std::string data(uint32_t upper, const Record &rec, unsigned line) override
    {
        const uint64_t address = uint64_t(upper) + rec.offset;
        if (rec.data.empty())
            return std::string();
        // Summed in 64 bits, so that it cannot wrap. The address after the last byte must itself
        // fit in 32 bits: one byte at 0xFFFFFFFE is taken, two are refused.
        if (address + rec.data.size() > 0xFFFFFFFFull)
            return "data at " + hex8(uint32_t(address)) + " runs past the end of the address space";
        for (size_t i = 0; i < rec.data.size(); ++i) {
            const auto known = given.find(uint32_t(address + i));
            if (known != given.end() && known->second.first != rec.data[i])
                return "data at " + hex8(uint32_t(address + i)) + " differs from line "
                    + std::to_string(known->second.second);
        }
        for (size_t i = 0; i < rec.data.size(); ++i)
            given.emplace(uint32_t(address + i), std::make_pair(rec.data[i], line));
        return std::string();
    }
    bool hasData() const override { return !given.empty(); }

    std::map<uint32_t, std::pair<uint8_t, unsigned>> given; // byte and the line that first gave it
};

class ContiguousRule : public DataRule {
public:
    explicit ContiguousRule(uint32_t maxSpan) : maxSpan(maxSpan) {}

    std::string data(uint32_t upper, const Record &rec, unsigned) override
    {
        if (rec.data.empty())
            return std::string();
        const uint32_t address = upper + rec.offset;
        // The low 16 bits of base are zero, so comparing the upper halves is enough, and the
        // subtraction below cannot go under zero.
        if (upper < base)
            return "data at " + hex8(address) + " lies below the image start " + hex8(base);
        if (uint64_t(address - base) + rec.data.size() > maxSpan)
            return "data at " + hex8(address) + " lies too far above the image start " + hex8(base);
        for (size_t i = 0; i < rec.data.size(); ++i)
            bytes[uint32_t(address + i)] = rec.data[i];
        return std::string();
    }
    void upperAddress(uint32_t upper) override
    {
        // A zero base can still be replaced until data comes; a nonzero one stays. Address records
        // 0x0000, 0x0800, 0x0801 before any data give the base 0x08000000.
        if (base == 0 && bytes.empty())
            base = upper;
    }
    bool hasData() const override { return !bytes.empty(); }

    uint32_t maxSpan;
    uint32_t base = 0;
    std::map<uint32_t, uint8_t> bytes;
};

} // namespace

HexText writeHexFile(const std::vector<DataRecord> &records, const HexFileStyle &style)
{
    HexText out;
    const char *end = style.crlf ? "\r\n" : "\n";
    unsigned line = 0;
    auto put = [&](const std::string &text) {
        out.text += text;
        out.text += end;
        // Now the number of the line just written, counted from 1 as walk() counts.
        ++line;
    };
    // Without it a first record in the lowest 64 KiB would get no address record, as upper starts
    // at 0 too.
    bool haveUpper = false;
    uint32_t upper = 0;
    for (const DataRecord &r : records) {
        const bool lower = r.style & 8;
        if (r.style & 1)
            put("");
        // The start of the record alone decides; one that crosses into the next 64 KiB leaves
        // upper as it was, so a following record there gets its own address record.
        const uint32_t wanted = r.address & 0xFFFF0000u;
        if (!haveUpper || wanted != upper || (r.style & 2)) {
            const uint8_t ela[2] = {static_cast<uint8_t>(wanted >> 24), static_cast<uint8_t>(wanted >> 16)};
            put(recordLine(0, 4, ela, 2, lower));
            haveUpper = true;
            upper = wanted;
        }
        if (r.style & 16) {
            const uint8_t zero[2] = {0, 0};
            put(recordLine(0, 2, zero, 2, lower));
        }
        if (r.style & 32) {
            const uint8_t start[4] = {0x08, 0x00, 0x01, 0x01};
            put(recordLine(0, 5, start, 4, lower));
        }
        // Its offset differs from that of the real record, but it carries no bytes, so both rules
        // pass over it.
        if (r.style & 64)
            put(recordLine(static_cast<uint16_t>(r.address + 3), 0, nullptr, 0, lower));
        put(recordLine(static_cast<uint16_t>(r.address), 0, r.bytes.data(), r.bytes.size(), lower)
            + (r.style & 4 ? " \t" : ""));
        out.recordLines.push_back(line);
    }
    const std::string eof = ":00000001FF";
    if (style.textAfterEnd) {
        put(eof);
        // A well-formed data record followed by text that is no record: a reader that went on past
        // the end would take extra bytes or refuse the file.
        const uint8_t junk[3] = {1, 2, 3};
        out.text += recordLine(0, 0, junk, 3, false) + end + "S9030000FC" + end + "not HEX at all";
        if (style.lastLineEnd)
            out.text += end;
    } else {
        out.text += eof;
        if (style.lastLineEnd)
            out.text += end;
    }
    return out;
}

ModelRead modelReadSparse(const std::string &text, const std::string &name)
{
    ModelRead result;
    SparseRule rule;
    walk(text, name, rule, result);
    // Bytes gathered before a refusal are not handed out; the result then has its reason and an
    // empty map.
    if (result.ok) {
        for (const auto &b : rule.given)
            result.bytes.emplace(b.first, b.second.first);
    }
    return result;
}

ModelRead modelReadContiguous(const std::string &text, const std::string &name, uint32_t maxSpan)
{
    ModelRead result;
    ContiguousRule rule(maxSpan);
    walk(text, name, rule, result);
    if (result.ok) {
        result.bytes = rule.bytes;
        result.base = rule.base;
        // Success means there was data, so rbegin() is valid. The size counts from base, not from
        // the first data byte: base 0x08000000 with the highest byte at 0x08000103 gives 0x104.
        result.size = rule.bytes.rbegin()->first - rule.base + 1;
    }
    return result;
}
