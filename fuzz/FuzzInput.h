// The layout shared by the device-answer fuzz targets:
//
//   byte 0        bit 7: the line hangs up once the answers are used up;
//                 bits 0-2: the number of operations minus one (1 to 8)
//   8 bytes each  the operations: a code and seven parameter bytes (an input
//                 that ends early runs the operations it holds)
//   the rest      the device's answers, as AnswerTransport reads them
//
// Operations are run one after the other on one client, as a program would
// after a failure, so that an answer left over from one meets the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

struct FuzzOperation {
    uint8_t code;
    uint8_t p[7];

    uint16_t word(int i) const { return uint16_t(p[i] | p[i + 1] << 8); }
    uint32_t dword(int i) const
    {
        return uint32_t(p[i]) | uint32_t(p[i + 1]) << 8 | uint32_t(p[i + 2]) << 16 |
               uint32_t(p[i + 3]) << 24;
    }
};

static_assert(sizeof(FuzzOperation) == 8, "an operation is eight bytes of the input");

struct FuzzInput {
    std::vector<FuzzOperation> operations;
    bool hangUpAtEnd = false;
    const uint8_t *answers = nullptr;
    size_t answerSize = 0;
};

inline FuzzInput splitFuzzInput(const uint8_t *data, size_t size)
{
    FuzzInput in;
    if (size == 0)
        return in;
    in.hangUpAtEnd = (data[0] & 0x80) != 0;
    const size_t count = 1 + (data[0] & 7);
    size_t at = 1;
    for (size_t i = 0; i < count && at + sizeof(FuzzOperation) <= size; ++i) {
        FuzzOperation op;
        op.code = data[at];
        for (int k = 0; k < 7; ++k)
            op.p[k] = data[at + 1 + k];
        in.operations.push_back(op);
        at += sizeof(FuzzOperation);
    }
    in.answers = data + at;
    in.answerSize = size - at;
    return in;
}

// The answers in the format AnswerTransport reads (for recording real
// answers). An answer is its length, in one byte below 0x7F or in two bytes
// 0x80 | L >> 8, L & 0xFF, then its bytes (at most 32767); the byte 0x7F
// alone is a silence: the answer after it is heard only once the client has
// waited in vain.
constexpr uint8_t fuzzSilence = 0x7F;

inline void appendFuzzAnswer(std::vector<uint8_t> &out, const uint8_t *bytes, size_t length)
{
    if (length > 0x7FFF)
        length = 0x7FFF;
    if (length < fuzzSilence) {
        out.push_back(uint8_t(length));
    } else {
        out.push_back(uint8_t(0x80 | length >> 8));
        out.push_back(uint8_t(length));
    }
    out.insert(out.end(), bytes, bytes + length);
}

inline void appendFuzzSilence(std::vector<uint8_t> &out)
{
    out.push_back(fuzzSilence);
}

// Writes an input in the layout above (for recording real answers).
inline std::vector<uint8_t> joinFuzzInput(const std::vector<FuzzOperation> &operations,
                                          bool hangUpAtEnd, const std::vector<uint8_t> &answers)
{
    std::vector<uint8_t> out;
    out.push_back(uint8_t((hangUpAtEnd ? 0x80 : 0) | ((operations.size() - 1) & 7)));
    for (const FuzzOperation &op : operations) {
        out.push_back(op.code);
        out.insert(out.end(), op.p, op.p + 7);
    }
    out.insert(out.end(), answers.begin(), answers.end());
    return out;
}

// A broken promise of the client: reported as a crash, so the fuzzer keeps
// the input.
#define FUZZ_CHECK(condition)                                                                \
    do {                                                                                     \
        if (!(condition)) {                                                                  \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)
