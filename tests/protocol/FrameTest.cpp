// The frame exchange and the register commands, byte for byte, over an
// in-memory transport.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BrisaIo.h"
#include "Capture.h"
#include "FakeSerialIo.h"
#include "KorvoIo.h"

namespace {

// The type picks the overload of transact that takes pieces. A bare nullptr would fit the one
// taking plain bytes just as well and would not compile.
const FramePiece *const noPieces = nullptr;

// ------------------------------------------------------------ request frames

TEST(Frame, WorkedExampleRead)
{
    // The request is the start byte AA, two sequence bytes, the length 05 00, two identity bytes,
    // the command low byte first and a checksum. The length counts everything after itself: 2 + 2
    // + 1 = 5. The checksum brings the byte sum to zero modulo 256: AA + 05 + 62 + 80 is 0x191,
    // and 0x91 + 0x6F = 0x100. The answer is one longer, for its value byte 05.
    FakeSerialIo io;
    io.answers.push_back(hex("AB 00 00 06 00 00 00 62 80 05 68"));
    BrisaIo brisa(&io);
    int value = -1;
    EXPECT_TRUE(brisa.getReg62(value));
    EXPECT_EQ(value, 5);
    EXPECT_EQ(io.sent, hex("AA 00 00 05 00 00 00 62 80 6F"));
    EXPECT_EQ(io.writeSizes, (std::vector<unsigned>{10})); // one write per frame
}

TEST(Frame, WorkedExampleWriteHandsBackTheEcho)
{
    FakeSerialIo io;
    // An answer to a write has FF FF where a read has its command echo, and the echo follows as
    // data. Of the 7 body bytes, 2 identity bytes, FF FF and the checksum are taken off, which
    // leaves 61 00 for the caller.
    io.answers.push_back(hex("AB 00 00 07 00 00 00 FF FF 61 00 EF"));
    BrisaIo brisa(&io);
    const uint8_t one = 1;
    uint8_t *reply = nullptr;
    unsigned length = 99;
    ASSERT_TRUE(brisa.transact(0x0061, &one, 1, reply, length));
    EXPECT_EQ(io.sent, hex("AA 00 00 06 00 00 00 61 00 01 EE"));
    EXPECT_EQ(io.writeSizes, (std::vector<unsigned>{11}));
    ASSERT_EQ(length, 2u);
    EXPECT_EQ(Bytes(reply, reply + length), hex("61 00"));
    // On success the reply is an array that belongs to the caller.
    delete[] reply;
}

TEST(Frame, NoPiecesOrEmptyPiecesMakeATenByteFrame)
{
    // No answers are scripted, so both exchanges end in silence and return false. What counts is
    // the frame already recorded in sent, which must be the same in both cases.
    FakeSerialIo io;
    BrisaIo brisa(&io);
    uint8_t *reply;
    unsigned length;
    EXPECT_FALSE(brisa.transact(0x1234, noPieces, 0, reply, length));
    const uint8_t x = 0x55;
    // The second piece has a null pointer, which is allowed as long as its length is 0.
    const FramePiece empty[2] = {{&x, 0}, {nullptr, 0}};
    EXPECT_FALSE(brisa.transact(0x1234, empty, 2, reply, length));
    const Bytes frame = hex("AA 00 00 05 00 00 00 34 12 0B");
    Bytes twice = frame;
    twice.insert(twice.end(), frame.begin(), frame.end());
    EXPECT_EQ(io.sent, twice);
    // Pieces of length 0 add nothing to the frame.
    EXPECT_EQ(io.writeSizes, (std::vector<unsigned>{10, 10}));
    // Both variables were left uninitialised above, so these checks show that a failed exchange
    // still sets its outputs and leaves nothing to delete.
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(length, 0u);
}

TEST(Frame, BlockWriteIs270BytesInOneWrite)
{
    FakeSerialIo io;
    io.answers.push_back(writeAnswer(0x7878));
    BrisaIo brisa(&io);
    uint8_t data[256];
    for (int i = 0; i < 256; ++i)
        data[i] = static_cast<uint8_t>(i);
    EXPECT_TRUE(brisa.writeBlock(0x30, 0x1234, 0x40, data));

    // The body is 2 identity bytes, 2 command bytes, 1 + 2 + 1 bytes of arguments, 256 of data and
    // 1 checksum: 265, or 0x0109, sent as 09 01. With the 5 header bytes that makes 270. The index
    // 0x1234 also travels low byte first.
    ASSERT_EQ(io.sent.size(), 270u);
    EXPECT_EQ(Bytes(io.sent.begin(), io.sent.begin() + 13),
              hex("AA 00 00 09 01 00 00 78 78 30 34 12 40"));
    EXPECT_EQ(Bytes(io.sent.begin() + 13, io.sent.end() - 1), Bytes(data, data + 256));
    uint8_t sum = 0;
    for (uint8_t b : io.sent)
        sum = static_cast<uint8_t>(sum + b);
    // The sum includes the checksum byte itself, so a correct frame comes to zero whatever the
    // data.
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(io.writeSizes, (std::vector<unsigned>{270}));
}

TEST(Frame, PayloadBeyondTheLengthFieldIsRefusedBeforeSending)
{
    FakeSerialIo io;
    BrisaIo brisa(&io);
    // The length field holds at most 65535, and identity, command and checksum use 5 of that, so
    // 65530 payload bytes are the limit. With 65531 the length would be 65536 and wrap to 0.
    std::vector<uint8_t> big(65531, 0x11);
    uint8_t *reply;
    unsigned length;
    std::string out = captureStdout([&] {
        EXPECT_FALSE(brisa.transact(0x0001, big.data(), 65531, reply, length));
    });
    EXPECT_TRUE(io.sent.empty());
    EXPECT_FALSE(out.empty());

    // The largest payload that fits still goes out, with length FF FF.
    EXPECT_FALSE(brisa.transact(0x0001, big.data(), 65530, reply, length));
    // 65535 counted bytes plus the 5 of the header. The call itself returns false because the fake
    // has no answer to give.
    ASSERT_EQ(io.sent.size(), 65540u);
    EXPECT_EQ(io.sent[3], 0xFF);
    EXPECT_EQ(io.sent[4], 0xFF);
}

// -------------------------------------------------------------- bad answers

struct BadAnswer {
    const char *what;
    bool write;          // setReg61(1) instead of getReg62
    Bytes answer;
    std::string lines;   // printed on standard output
    Bytes unread;        // left in the input
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// BadAnswer. Without it a failing case would be shown as raw bytes of the struct.
void PrintTo(const BadAnswer &c, std::ostream *os)
{
    *os << c.what;
}

class BadAnswers : public ::testing::TestWithParam<BadAnswer> {};

TEST_P(BadAnswers, FailWithTheirLines)
{
    const BadAnswer &c = GetParam();
    FakeSerialIo io;
    // The bytes are in the input before the request is written, so they count as its answer
    // whatever the request is.
    io.give(c.answer);
    BrisaIo brisa(&io);
    // A failed read must leave the caller's variable alone, so 77 has to survive. In the write
    // cases it is simply not touched.
    int value = 77;
    bool ok = true;
    std::string out = captureStdout([&] { ok = c.write ? brisa.setReg61(1) : brisa.getReg62(value); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(out, c.lines);
    // Shows how much was consumed: a bad header costs its 5 bytes and leaves the body, while a bad
    // body is read to its announced length and leaves what follows.
    EXPECT_EQ(io.unread(), c.unread);
}

// The dump has room for 16 bytes at three characters each, so a 6-byte body leaves 10 * 3 = 30
// blanks. The 7-byte and 4-byte bodies below need 27 and 36.
const std::string pad10(30, ' ');

// Output is compared whole, so the texts must match the printing code letter for letter. The
// number after rchk is the byte sum of the frame modulo 256, 0 when it is right; for emptyBody it
// is AB alone, 171. In readBodyOf4 the checksum EF stands where the high command byte should be,
// hence 0xef62. writeAnsweredLikeARead has a good checksum and a matching echo and fails for want
// of FF FF. The names become test names, so they may hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Frame, BadAnswers,
    ::testing::Values(
        BadAnswer{"silence", false, {}, "", {}},
        BadAnswer{"shortHeader", false, hex("AB 00 00"),
                  "received 3 bytes (0xab 0x00 0x00 0x00 0x00)\n", {}},
        BadAnswer{"wrongStart", false, hex("AC 00 00 06 00 00 00 62 80 05 67"),
                  "received 5 bytes (0xac 0x00 0x00 0x06 0x00)\n", hex("00 00 62 80 05 67")},
        BadAnswer{"wrongSequence", false, hex("AB 01 00 06 00 00 00 62 80 05 67"),
                  "received 5 bytes (0xab 0x01 0x00 0x06 0x00)\n", hex("00 00 62 80 05 67")},
        BadAnswer{"shortBody", false, hex("AB 00 00 06 00 00 00 62"),
                  "recevied 3 bytes, expected 6\n", {}},
        BadAnswer{"badChecksum", false, hex("AB 00 00 06 00 00 00 62 80 05 69 EE"),
                  "0x00000005: 00 00 62 80 05 69 " + pad10 + ": ..b..i\n"
                  "(rchk 1)\nt0(0 ? 0)\nt1(0 ? 0)\nt2(0x8062 ? 0x8062)\n",
                  hex("EE")},
        BadAnswer{"wrongIdentity", false, hex("AB 00 00 06 00 01 00 62 80 05 67"),
                  "0x00000005: 01 00 62 80 05 67 " + pad10 + ": ..b..g\n"
                  "(rchk 0)\nt0(1 ? 0)\nt1(0 ? 0)\nt2(0x8062 ? 0x8062)\n",
                  {}},
        BadAnswer{"wrongEcho", false, readAnswer(0x8063, {5}),
                  "0x00000005: 00 00 63 80 05 67 " + pad10 + ": ..c..g\n"
                  "(rchk 0)\nt0(0 ? 0)\nt1(0 ? 0)\nt2(0x8063 ? 0x8062)\n",
                  {}},
        BadAnswer{"writeAnsweredLikeARead", true, response(hex("00 00 61 00 61 00")),
                  "0x00000005: 00 00 61 00 61 00 8c " + std::string(27, ' ') + ": ..a.a..\n"
                  "(rchk 0)\nt0(0 ? 0)\nt1(0 ? 0)\nt2(0x0061 ? 0x0061)\n",
                  {}},
        // Bodies too short for the fields compared: nothing is read past them.
        BadAnswer{"emptyBody", false, hex("AB 00 00 00 00 11"),
                  "(rchk 171)\nt0(0 ? 0)\nt1(0 ? 0)\nt2(0x0000 ? 0x8062)\n", hex("11")},
        BadAnswer{"readBodyOf4", false, response(hex("00 00 62")),
                  "0x00000005: 00 00 62 ef " + std::string(36, ' ') + ": ..b.\n"
                  "(rchk 0)\nt0(0 ? 0)\nt1(0 ? 0)\nt2(0xef62 ? 0x8062)\n",
                  {}},
        BadAnswer{"writeBodyOf6", true, response(hex("00 00 FF FF 61")),
                  "0x00000005: 00 00 ff ff 61 f0 " + pad10 + ": ....a.\n"
                  "(rchk 0)\nt0(0 ? 0)\nt1(0 ? 0)\nt2(0xf061 ? 0x0061)\n",
                  {}}),
    [](const ::testing::TestParamInfo<BadAnswer> &info) { return std::string(info.param.what); });

TEST(Frame, SilenceMeansFiveWaitsOf250ms)
{
    FakeSerialIo io;
    BrisaIo brisa(&io);
    int value = 0;
    EXPECT_FALSE(brisa.getReg62(value));
    // The fake returns from each wait at once and records the time asked for, so 1250 ms of
    // silence cost nothing here.
    EXPECT_EQ(io.waits, std::vector<int>(5, 250));
}

TEST(Frame, AnswerAfterTheFifthWaitStaysInTheInput)
{
    FakeSerialIo io;
    const Bytes answer = hex("AB 00 00 06 00 00 00 62 80 05 68");
    io.give(answer);
    // Exactly the number of waits one exchange makes, so the first call uses them all up and gives
    // up without reading.
    io.silentWaits = 5;
    BrisaIo brisa(&io);
    int value = 0;
    std::string out = captureStdout([&] { EXPECT_FALSE(brisa.getReg62(value)); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(io.unread(), answer);
    // The next exchange meets it.
    EXPECT_TRUE(brisa.getReg62(value));
    // The leftover answer passes for the second request because it carries the same sequence,
    // identity and command; nothing else in a frame tells two equal requests apart.
    EXPECT_EQ(value, 5);
}

TEST(Frame, ReadOfFiveByteBodyGivesAnEmptyReply)
{
    FakeSerialIo io;
    // Identity, echo and checksum alone make up the 5 bytes, so no value is left over.
    io.answers.push_back(readAnswer(0x8062, {}));
    BrisaIo brisa(&io);
    uint8_t *reply = nullptr;
    unsigned length = 9;
    ASSERT_TRUE(brisa.transact(0x8062, noPieces, 0, reply, length));
    // An empty reply is still an allocated array, which is how it differs from a failure, and the
    // caller has to delete it as well.
    EXPECT_NE(reply, nullptr);
    EXPECT_EQ(length, 0u);
    delete[] reply;
}

TEST(Frame, InitOnlyOpensAPortItMade)
{
    FakeSerialIo io;
    // With a transport handed in, init() has nothing to open and succeeds. With a path it has to
    // open the port itself, and a failure is reported on standard error together with that path.
    BrisaIo handedIn(&io);
    EXPECT_TRUE(handedIn.init());

    BrisaIo missing("/dev/korvo-no-such-port");
    std::string err = captureStderr([&] { EXPECT_FALSE(missing.init()); });
    EXPECT_NE(err.find("BrisaIo: initializing(/dev/korvo-no-such-port): failed\n"),
              std::string::npos);
}

// ---------------------------------------------------------------- registers

using IntSet = bool (BrisaIo::*)(int);
using IntGet = bool (BrisaIo::*)(int &);
// Pairs a register code with its setter and getter as member pointers, so that one loop can run
// the same exchange through each pair.
struct IntRegister {
    uint16_t code;
    IntSet set;
    IntGet get;
};

TEST(Registers, EveryByteRegisterWritesAndReadsItsCode)
{
    const IntRegister registers[] = {
        {0x61, &BrisaIo::setReg61, &BrisaIo::getReg61}, {0x62, &BrisaIo::setReg62, &BrisaIo::getReg62},
        {0x63, &BrisaIo::setReg63, &BrisaIo::getReg63}, {0x64, &BrisaIo::setReg64, &BrisaIo::getReg64},
        {0x66, &BrisaIo::setReg66, &BrisaIo::getReg66}, {0x67, &BrisaIo::setReg67, &BrisaIo::getReg67},
        {0x68, &BrisaIo::setReg68, &BrisaIo::getReg68}, {0x69, &BrisaIo::setReg69, &BrisaIo::getReg69},
        {0x6A, &BrisaIo::setReg6A, &BrisaIo::getReg6A}, {0x6B, &BrisaIo::setReg6B, &BrisaIo::getReg6B},
        {0x6D, &BrisaIo::setReg6D, &BrisaIo::getReg6D}, {0x6F, &BrisaIo::setReg6F, &BrisaIo::getReg6F},
        {0x70, &BrisaIo::setReg70, &BrisaIo::getReg70},
    };
    // Each register gets a new transport and client, so the fixed offsets into sent hold on every
    // pass.
    for (const IntRegister &r : registers) {
        FakeSerialIo io;
        io.answers.push_back(writeAnswer(r.code));
        // A read uses the register code with the top bit set, 0x61 becoming 0x8061, and the answer
        // must echo it in that form.
        io.answers.push_back(readAnswer(r.code | 0x8000, {0xC8}));
        BrisaIo brisa(&io);
        // 0x1C8 is 456; its low byte C8 is 200, the value that the getter then reads back.
        EXPECT_TRUE((brisa.*r.set)(0x1C8)) << std::hex << r.code;  // only the low byte goes
        int value = -1;
        EXPECT_TRUE((brisa.*r.get)(value));
        EXPECT_EQ(value, 200);
        // Covers the write frame up to its payload byte. The checksum is left out because it
        // changes with the code.
        Bytes expected = hex("AA 00 00 06 00 00 00");
        expected.insert(expected.end(), {uint8_t(r.code), 0x00, 0xC8});
        ASSERT_GE(io.sent.size(), 11u);
        EXPECT_EQ(Bytes(io.sent.begin(), io.sent.begin() + 10), expected) << std::hex << r.code;
        // The write frame takes 11 bytes, so the read frame starts at 11 and its command sits at
        // 11 + 7 = 18, low byte first.
        EXPECT_EQ(io.sent[18], r.code);
        EXPECT_EQ(io.sent[19], 0x80);
    }
}

using FlagSet = bool (BrisaIo::*)(bool);
using FlagGet = bool (BrisaIo::*)(bool &);
// The same pairing for registers whose value is a bool, which need member pointers of another
// type.
struct FlagRegister {
    uint16_t code;
    FlagSet set;
    FlagGet get;
};

TEST(Registers, FlagRegistersSendOneAndReadNonZeroAsTrue)
{
    const FlagRegister registers[] = {{0x65, &BrisaIo::setReg65, &BrisaIo::getReg65},
                                      {0x6E, &BrisaIo::setReg6E, &BrisaIo::getReg6E},
                                      {0xAB, &BrisaIo::setRegAB, &BrisaIo::getRegAB}};
    for (const FlagRegister &r : registers) {
        FakeSerialIo io;
        io.answers.push_back(writeAnswer(r.code));
        // 07 shows that any set bit reads as true, not just the value 1; the 00 after it must turn
        // the same variable back to false.
        io.answers.push_back(readAnswer(r.code | 0x8000, {0x07}));
        io.answers.push_back(readAnswer(r.code | 0x8000, {0x00}));
        BrisaIo brisa(&io);
        EXPECT_TRUE((brisa.*r.set)(true));
        // Offset 7 is the low command byte and offset 9 the first payload byte, behind 5 header
        // bytes, 2 of identity and 2 of command.
        EXPECT_EQ(io.sent[7], r.code);
        EXPECT_EQ(io.sent[9], 0x01);
        bool flag = false;
        EXPECT_TRUE((brisa.*r.get)(flag));
        EXPECT_TRUE(flag);
        EXPECT_TRUE((brisa.*r.get)(flag));
        EXPECT_FALSE(flag);
    }
}

TEST(Registers, ReplyOfTheWrongSizeSucceedsButStoresNothing)
{
    FakeSerialIo io;
    // Two value bytes where one is expected, then none at all. Both exchanges are valid, so the
    // getters return true, but the variables keep 42 and true. A caller that must know whether a
    // value arrived has to set its variable beforehand.
    io.answers.push_back(readAnswer(0x8062, {1, 2}));
    io.answers.push_back(readAnswer(0x8065, {}));
    BrisaIo brisa(&io);
    uint8_t byte = 42;
    EXPECT_TRUE(brisa.getByte(0x62, byte));
    EXPECT_EQ(byte, 42);
    bool flag = true;
    EXPECT_TRUE(brisa.getReg65(flag));
    EXPECT_TRUE(flag);
}

TEST(Registers, GetValueReadsBigEndianWithItsSelector)
{
    struct Case {
        Bytes value;
        bool ok;
        uint32_t result;
        std::string line;
    };
    // An empty value reads as 0, and four bytes are taken high byte first, unlike the command and
    // length fields. Five bytes do not fit: the call still returns true, but prints a line and
    // leaves 0xDEAD in place.
    const Case cases[] = {
        {{}, true, 0, ""},
        {hex("12 34 56 78"), true, 0x12345678, ""},
        {hex("01 02 03 04 05"), true, 0xDEAD, "hmm, (rv 1) (rlen 5)\n"},
    };
    for (const Case &c : cases) {
        FakeSerialIo io;
        io.answers.push_back(readAnswer(0xF858, c.value));
        BrisaIo brisa(&io);
        uint32_t value = 0xDEAD;
        std::string out = captureStdout([&] { EXPECT_EQ(brisa.getValue(0x7858, 0x11, value), c.ok); });
        EXPECT_EQ(value, c.result);
        EXPECT_EQ(out, c.line);
        // getValue sets the top bit itself, so 0x7858 goes out as 0xF858, low byte first, followed
        // by the selector 11.
        EXPECT_EQ(io.sent, hex("AA 00 00 06 00 00 00 58 F8 11 EF"));
    }
    // With no answer the same line is printed, now with rv 0, and the value is again left alone.
    // The return value is what separates this from an oversized reply.
    FakeSerialIo silent;
    BrisaIo brisa(&silent);
    uint32_t value = 3;
    std::string out = captureStdout([&] { EXPECT_FALSE(brisa.getValue(0x7858, 1, value)); });
    EXPECT_EQ(out, "hmm, (rv 0) (rlen 0)\n");
    EXPECT_EQ(value, 3u);
}

TEST(Registers, ReadF858StopsAtTheFirstFailure)
{
    FakeSerialIo io;
    // One answer for four reads: the first fills a, the second meets silence and ends the call.
    // Outputs filled before a failure keep their new values, so a false result can leave a mixed
    // set.
    io.answers.push_back(readAnswer(0xF858, hex("01 02 00 03")));
    BrisaIo brisa(&io);
    uint32_t a = 9, b = 9, c = 9, d = 9;
    captureStdout([&] { EXPECT_FALSE(brisa.readF858(a, b, c, d)); });
    EXPECT_EQ(a, 0x01020003u);
    EXPECT_EQ(b, 9u);
    EXPECT_EQ(c, 9u);
    EXPECT_EQ(d, 9u);
    EXPECT_EQ(io.frames, 2);  // the third and fourth reads are not made
    // The selectors in their order.
    FakeSerialIo all;
    for (int i = 0; i < 4; ++i)
        all.answers.push_back(readAnswer(0xF858, {uint8_t(i)}));
    BrisaIo brisa2(&all);
    EXPECT_TRUE(brisa2.readF858(a, b, c, d));
    // Each read is an 11-byte frame with its selector at offset 9, so the four stand at 9, 20, 31
    // and 42. The one-byte answers 0 to 3 show that short values are accepted too, the last one
    // ending up in d.
    EXPECT_EQ(all.sent[9], 0x01);
    EXPECT_EQ(all.sent[20], 0x10);
    EXPECT_EQ(all.sent[31], 0x11);
    EXPECT_EQ(all.sent[42], 0x30);
    EXPECT_EQ(d, 3u);
}

TEST(Registers, Write6CAnd7CPayloads)
{
    FakeSerialIo io;
    io.answers.push_back(writeAnswer(0x6C));
    io.answers.push_back(writeAnswer(0x7C));
    BrisaIo brisa(&io);
    // 0x104 and 0x107 are cut to their low bytes 04 and 07, and the flag is sent as 01.
    EXPECT_TRUE(brisa.write6C({1, 2, 3}, {0x104, 5, 6}, 0x107, true));
    EXPECT_EQ(Bytes(io.sent.begin() + 9, io.sent.begin() + 17), hex("01 02 03 04 05 06 07 01"));
    // Emptied so that the offsets below count from the start of the second frame.
    io.sent.clear();
    EXPECT_TRUE(brisa.write7C({1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, 0x20, 0x30, false));
    // The flag travels before the second value.
    EXPECT_EQ(Bytes(io.sent.begin() + 9, io.sent.begin() + 24),
              hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 20 00 30"));
}

TEST(Registers, WriteA2CarriesItsInnerChecksum)
{
    FakeSerialIo io;
    io.answers.push_back(writeAnswer(0xA2));
    BrisaIo brisa(&io);
    const uint8_t data[2] = {1, 2};
    EXPECT_TRUE(brisa.writeA2(0x07, 0x10, 0x20, data, 2));
    // CB makes the bytes from 10 to the end of the data sum to zero: 10 + 20 + 02 + CB + 01 + 02
    // is 0x100. The leading 07 is not part of that sum. The frame's own checksum comes after all
    // this and is cut off here.
    EXPECT_EQ(Bytes(io.sent.begin() + 7, io.sent.end() - 1), hex("A2 00 07 10 20 02 CB 01 02"));
    EXPECT_EQ(io.writeSizes, (std::vector<unsigned>{17}));

    // More than a count byte can say is refused before anything is sent.
    io.sent.clear();
    std::vector<uint8_t> big(256, 0);
    captureStdout([&] { EXPECT_FALSE(brisa.writeA2(0x07, 0, 0, big.data(), 256)); });
    EXPECT_TRUE(io.sent.empty());
}

TEST(Registers, ReadA2TakesItsFieldsAndRefusesAShortReply)
{
    FakeSerialIo io;
    // Four bytes come before the data, the third giving its count. The second reply announces 5
    // bytes but brings 2 and must be refused; the third has no value at all.
    io.answers.push_back(readAnswer(0x80A2, hex("10 20 03 00 AA BB CC")));
    io.answers.push_back(readAnswer(0x80A2, hex("10 20 05 00 AA BB")));
    io.answers.push_back(readAnswer(0x80A2, {}));
    BrisaIo brisa(&io);
    uint8_t p1 = 9, p2 = 9;
    uint8_t *data = nullptr;
    unsigned count = 9;
    ASSERT_TRUE(brisa.readA2(0x04, p1, p2, data, count));
    EXPECT_EQ(Bytes(io.sent.begin() + 7, io.sent.begin() + 10), hex("A2 80 04"));
    EXPECT_EQ(p1, 0x10);
    EXPECT_EQ(p2, 0x20);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(Bytes(data, data + 3), hex("AA BB CC"));
    // The data is the caller's to delete. The pointer is then stale until the next call overwrites
    // it.
    delete[] data;

    captureStdout([&] { EXPECT_FALSE(brisa.readA2(0x04, p1, p2, data, count)); });
    // A refused reply clears the outputs instead of keeping those of the call before: p1 drops
    // from 0x10 to 0, and data becomes null, so the freed array cannot be deleted twice.
    EXPECT_EQ(p1, 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(count, 0u);

    // An empty reply is a success with empty outputs.
    EXPECT_TRUE(brisa.readA2(0x04, p1, p2, data, count));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(count, 0u);
}

TEST(Probe, ZeroAttemptsSendNothingAndSilenceCostsFifteenWaits)
{
    FakeSerialIo io;
    KorvoIo korvo(&io);
    EXPECT_FALSE(korvo.probe(0));
    EXPECT_TRUE(io.sent.empty());

    EXPECT_FALSE(korvo.probe(3));
    EXPECT_EQ(io.frames, 3);
    // Three attempts of five waits each. The list would be longer if probe(0) had waited at all.
    EXPECT_EQ(io.waits, std::vector<int>(15, 250));
}

TEST(Probe, AnyValidAnswerCountsAndAGarbledOneFailsAtOnce)
{
    FakeSerialIo io;
    io.answers.push_back(hex("AB 00 00 06 00 00 00 62 80 05 69"));  // bad checksum
    io.answers.push_back(readAnswer(0x8062, {1, 2, 3}));            // odd size, still an answer
    KorvoIo korvo(&io);
    captureStdout([&] { EXPECT_TRUE(korvo.probe(3)); });
    // The bad checksum uses up the first attempt, and the second is answered. The three-byte value
    // does not matter, since probe asks just for a valid frame, and the third attempt is not made
    // after a success.
    EXPECT_EQ(io.frames, 2);
}

} // namespace
