// The Telnet codec, and the RFC 2217 transport against a scripted device
// server on the loopback address: the negotiation and the line settings it
// sends, refused options and settings, data with 0xFF both ways among
// notifications, purges, flow-control suspension and a lost connection.
// The server is made of the socket layer's calls, so that the tests run in
// the Windows build under Wine too.
#include "NetSocket.h"
#include "PortTransport.h"
#include "SIoRfc2217.h"
#include "TelnetCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using telnet::DO;
using telnet::DONT;
using telnet::IAC;
using telnet::SB;
using telnet::SE;
using telnet::WILL;
using telnet::WONT;
// Shows up as 44 in the decimal strings below and as 2c in hex.
constexpr uint8_t COM = telnet::OptComPort;

// Each byte takes three characters, and the trailing space stays: {0x6b, 0x30} gives "6b 30 ",
// which is why the expected event strings end in a space.
std::string hex(const Bytes &bytes)
{
    std::string text;
    char b[4];
    for (uint8_t c : bytes) {
        std::snprintf(b, sizeof b, "%02x ", c);
        text += b;
    }
    return text;
}

// ---------------------------------------------------------------- codec

TEST(TelnetCodec, EncodesDataOptionsAndSubnegotiationsWithIacDoubled)
{
    struct Case {
        const char *what;
        std::function<void(Bytes &)> encode;
        Bytes expected;
    };
    // Only 0xFF is doubled, in data and in values alike; 0x0D and 0 pass unchanged. A baud rate
    // goes out as four bytes, the highest first: 115200 is 0x0001C200.
    const Case cases[] = {
        {"data", [](Bytes &o) { const uint8_t d[] = {1, 0xFF, 0xFF, 0x0D, 0}; telnet::appendData(o, d, 5); },
         {1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0D, 0}},
        {"no data", [](Bytes &o) { telnet::appendData(o, nullptr, 0); }, {}},
        {"option", [](Bytes &o) { telnet::appendOption(o, WILL, COM); }, {IAC, WILL, COM}},
        {"baud rate 115200",
         [](Bytes &o) { telnet::appendComPort(o, telnet::comport::SetBaudRate, {0x00, 0x01, 0xC2, 0x00}); },
         {IAC, SB, COM, 1, 0x00, 0x01, 0xC2, 0x00, IAC, SE}},
        {"a value holding 0xFF",
         [](Bytes &o) { telnet::appendComPort(o, telnet::comport::SetBaudRate, {0x00, 0x00, 0xFF, 0xFF}); },
         {IAC, SB, COM, 1, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, IAC, SE}},
        {"purge", [](Bytes &o) { telnet::appendComPort(o, telnet::comport::PurgeData, {1}); },
         {IAC, SB, COM, 12, 1, IAC, SE}},
    };
    for (const Case &c : cases) {
        Bytes out;
        c.encode(out);
        EXPECT_EQ(out, c.expected) << c.what << ": " << hex(out);
    }
}

// What a decoder made of a stream: its data and a line per event.
struct Decoded {
    Bytes data;
    std::vector<std::string> events;
    bool operator==(const Decoded &o) const { return data == o.data && events == o.events; }
};

// Verbs and options are written in decimal and payloads in hex, so IAC DO 0 becomes "253 0".
std::string describe(const telnet::Event &e)
{
    switch (e.kind) {
    case telnet::Event::Option:
        return std::to_string(e.verb) + " " + std::to_string(e.option);
    case telnet::Event::Subnegotiation:
        return "sb " + std::to_string(e.option) + ": " + hex(e.payload);
    default:
        return "cmd " + std::to_string(e.verb);
    }
}

// Feeds one decoder the pieces [0, cut1), [cut1, cut2) and [cut2, size), so whatever is unfinished
// at a cut has to carry over to the next feed. Needs cut1 <= cut2 <= size. Cuts of 2 and 2 in five
// bytes give pieces of 2, 0 and 3.
Decoded decodeInPieces(const Bytes &stream, size_t cut1, size_t cut2)
{
    telnet::Decoder decoder;
    Decoded result;
    std::vector<telnet::Event> events;
    const size_t cuts[] = {0, cut1, cut2, stream.size()};
    for (int i = 0; i < 3; ++i)
        decoder.feed(stream.data() + cuts[i], cuts[i + 1] - cuts[i], result.data, events);
    for (const auto &e : events)
        result.events.push_back(describe(e));
    return result;
}

TEST(TelnetCodec, DecodesTheSameWhereverTheStreamIsCut)
{
    struct Case {
        const char *what;
        Bytes stream;
        Decoded expected;
    };
    // In the payload holding IAC, four 0xFF decode to two, and the pair after SE becomes one data
    // byte. In the last case a WILL arrives before any SE: the payload so far is reported first,
    // then the WILL as an ordinary option, and 'z' is data again.
    const Case cases[] = {
        {"plain data", {'a', 0, 0x0D, 0x0A, 0x7F}, {{'a', 0, 0x0D, 0x0A, 0x7F}, {}}},
        {"doubled IAC", {0xFF, 0xFF, 1, 0xFF, 0xFF, 0xFF, 0xFF}, {{0xFF, 1, 0xFF, 0xFF}, {}}},
        {"options among data", {'x', IAC, DO, 0, 'y', IAC, WONT, 3}, {{'x', 'y'}, {"253 0", "252 3"}}},
        {"modem state among data",
         {1, 2, IAC, SB, COM, 107, 0x30, IAC, SE, 3},
         {{1, 2, 3}, {"sb 44: 6b 30 "}}},
        {"a payload holding IAC",
         {IAC, SB, COM, 101, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, IAC, SE, 0xFF, 0xFF},
         {{0xFF}, {"sb 44: 65 00 00 ff ff "}}},
        {"other commands",
         {IAC, 241, 'a', IAC, 249, 'b'},
         {{'a', 'b'}, {"cmd 241", "cmd 249"}}},
        {"a subnegotiation ended without SE",
         {IAC, SB, COM, 108, IAC, WILL, 0, 'z'},
         {{'z'}, {"sb 44: 6c ", "251 0"}}},
    };
    for (const Case &c : cases) {
        // Tries every pair a <= b, including empty pieces: a stream of five bytes is decoded 21
        // times. The first wrong result stops the test and names its cuts.
        for (size_t a = 0; a <= c.stream.size(); ++a)
            for (size_t b = a; b <= c.stream.size(); ++b) {
                const Decoded got = decodeInPieces(c.stream, a, b);
                ASSERT_TRUE(got == c.expected) << c.what << " cut at " << a << ", " << b << ": data " << hex(got.data);
            }
    }
}

TEST(TelnetCodec, AnOverlongSubnegotiationIsCutAndTheStreamGoesOn)
{
    // The payload is 50 bytes over the limit. The test asks for one event and for 'k' to come out
    // as data; it does not fix how long the reported payload is. The cuts fall after the first IAC
    // and before 'k'.
    Bytes stream{IAC, SB, COM};
    stream.insert(stream.end(), telnet::Decoder::maxPayload + 50, 7);
    stream.insert(stream.end(), {IAC, SE, 'k'});
    const Decoded got = decodeInPieces(stream, 1, stream.size() - 1);
    ASSERT_EQ(got.events.size(), 1u);
    EXPECT_EQ(got.data, Bytes{'k'});
}

// ------------------------------------------------------- scripted server

// One accepted connection of the scripted device server: what the client
// sent, parsed here on its own (data, options, COM-PORT-OPTION payloads),
// and the server's replies.
class PeerConn {
public:
    explicit PeerConn(NetSocket socket) : socket_(std::move(socket)) {}

    Bytes data;                     // the client's data, IAC undoubled
    std::vector<std::string> options; // "251 44" for IAC WILL COM-PORT-OPTION
    std::vector<Bytes> subs;        // COM-PORT-OPTION payloads, command first
    bool closedByClient = false;

    // How the server answers: a cooperative RFC 2217 server by default.
    std::function<void(PeerConn &, uint8_t, uint8_t)> onOption = [](PeerConn &c, uint8_t verb, uint8_t option) {
        // WONT and DONT get no reply, so a refusal from the client ends the exchange for that
        // option.
        if (verb == WILL)
            c.send({IAC, DO, option});
        else if (verb == DO)
            c.send({IAC, WILL, option});
    };
    std::function<void(PeerConn &, const Bytes &)> onSub = [](PeerConn &c, const Bytes &payload) {
        // Echoing the value means the setting was accepted as asked. payload[0] exists because
        // parse() passes on only payloads with a command byte.
        c.answer(payload[0], Bytes(payload.begin() + 1, payload.end()));
    };

    // Sends all of bytes, waiting for room as long as it takes (the
    // connection ends the wait by failing).
    void send(const Bytes &bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const long n = socket_.send(bytes.data() + sent, bytes.size() - sent);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (n != NetSocket::wouldBlock || socket_.wait(true, 10000) != 1)
                return;
        }
    }
    // Sends what the connection takes within ms; the count sent.
    size_t trySend(const Bytes &bytes, int ms)
    {
        if (socket_.wait(true, ms) != 1)
            return 0;
        const long n = socket_.send(bytes.data(), bytes.size());
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    // IAC SB COM-PORT-OPTION command+100 value IAC SE, IAC doubled.
    void answer(uint8_t command, const Bytes &value)
    {
        Bytes out{IAC, SB, COM, uint8_t(command + 100)};
        for (uint8_t c : value) {
            out.push_back(c);
            if (c == IAC)
                out.push_back(IAC);
        }
        out.insert(out.end(), {IAC, SE});
        send(out);
    }
    void sendData(const Bytes &bytes)
    {
        Bytes out;
        for (uint8_t c : bytes) {
            out.push_back(c);
            if (c == IAC)
                out.push_back(IAC);
        }
        send(out);
    }

    // Reads and answers until done() holds; false after ms or when the
    // client closed first.
    bool until(const std::function<bool()> &done, int ms = 5000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || closedByClient)
                return false;
            // Short slices: done() may depend on the test's thread.
            if (socket_.wait(false, static_cast<int>(std::min<long long>(left, 20))) != 1)
                continue;
            uint8_t buffer[4096];
            const long n = socket_.receive(buffer, sizeof buffer);
            if (n == NetSocket::wouldBlock)
                continue;
            if (n <= 0) {
                closedByClient = true;
                continue;
            }
            raw_.insert(raw_.end(), buffer, buffer + n);
            parse();
        }
        return true;
    }
    // Closes the connection.
    void hangUp() { socket_.close(); }

    // Reads until the client has sent count COM-PORT-OPTION payloads.
    bool subsReach(size_t count, int ms = 5000)
    {
        return until([&] { return subs.size() >= count; }, ms);
    }

    // Whether the client sent a setting with this command, and its value.
    bool setting(uint8_t command, Bytes *value) const
    {
        // The first payload with this command wins. Without one, *value keeps its old content, so
        // a caller that reuses the variable has to look at the result.
        for (const Bytes &s : subs)
            if (!s.empty() && s[0] == command) {
                *value = Bytes(s.begin() + 1, s.end());
                return true;
            }
        return false;
    }

private:
    // Takes whole items from pos_ on. Each return for want of bytes leaves pos_ at the IAC that
    // began the item and has recorded nothing of it, so the next call reads the item again from
    // its start and nothing is counted twice. The callbacks run from here, on the server's thread.
    void parse()
    {
        for (;;) {
            if (pos_ >= raw_.size())
                return;
            if (raw_[pos_] != IAC) {
                data.push_back(raw_[pos_++]);
                continue;
            }
            if (pos_ + 1 >= raw_.size())
                return;
            const uint8_t b = raw_[pos_ + 1];
            if (b == IAC) {
                data.push_back(IAC);
                pos_ += 2;
            } else if (b >= WILL && b <= DONT) {
                // WILL, WONT, DO and DONT are 251 to 254 and carry a third byte, the option.
                if (pos_ + 2 >= raw_.size())
                    return;
                const uint8_t option = raw_[pos_ + 2];
                pos_ += 3;
                options.push_back(std::to_string(b) + " " + std::to_string(option));
                onOption(*this, b, option);
            } else if (b == SB) {
                // Built anew on each attempt; a payload whose end has not arrived yet is thrown
                // away and scanned again later.
                Bytes payload;
                size_t i = pos_ + 2;
                bool complete = false;
                while (i < raw_.size()) {
                    if (raw_[i] == IAC) {
                        // The meaning of an IAC depends on the byte after it, so one at the end of
                        // the buffer has to wait.
                        if (i + 1 >= raw_.size())
                            break;
                        if (raw_[i + 1] == SE) {
                            complete = true;
                            i += 2;
                            break;
                        }
                        // After IAC, a byte other than SE is taken as payload, which turns a
                        // doubled 0xFF back into one.
                        payload.push_back(raw_[i + 1]);
                        i += 2;
                    } else {
                        payload.push_back(raw_[i++]);
                    }
                }
                if (!complete)
                    return;
                pos_ = i;
                // Subnegotiations of other options, and those without a command byte, are skipped.
                // Dropping the option byte puts the command first: {44, 1, 0, 1, 0xC2, 0} is
                // recorded as {1, 0, 1, 0xC2, 0}.
                if (payload.size() >= 2 && payload[0] == COM) {
                    payload.erase(payload.begin());
                    subs.push_back(payload);
                    onSub(*this, payload);
                }
            } else {
                // Any other command, such as NOP (241), is two bytes long and leaves no trace.
                pos_ += 2;
            }
        }
    }

    NetSocket socket_;
    Bytes raw_;
    size_t pos_ = 0;
};

// A device server on a loopback port that accepts one connection and runs
// a script on it in a thread of its own. Join before reading what the
// connection recorded.
class ScriptedServer {
public:
    explicit ScriptedServer(std::function<void(PeerConn &)> script)
    {
        listener_ = netListenLoopback(&port_);
        thread_ = std::thread([this, script] {
            NetSocket accepted = netAccept(listener_, 10000);
            if (!accepted.valid())
                return;
            conn_ = std::make_unique<PeerConn>(std::move(accepted));
            script(*conn_);
            conn_->hangUp();
        });
    }
    ~ScriptedServer() { join(); }
    std::string name() const { return "rfc2217://127.0.0.1:" + std::to_string(port_); }
    PeerConn &join()
    {
        if (thread_.joinable())
            thread_.join();
        return *conn_;
    }

private:
    NetSocket listener_;
    int port_ = 0;
    std::thread thread_;
    std::unique_ptr<PeerConn> conn_;
};

// The five settings an open sends (four without a parity to set).
bool settingsIn(PeerConn &c, size_t count = 5)
{
    // Counts every COM-PORT-OPTION payload, whichever command it holds, so a test that expects one
    // more from the client asks for one more.
    return c.subsReach(count);
}

// Lets the script run until the client closes.
void untilClosed(PeerConn &c)
{
    // The condition never holds, so this ends when the client closes or after 10 seconds. Until
    // then the client's requests are still read and answered.
    c.until([] { return false; }, 10000);
}

TEST(Rfc2217Transport, ThePortNameChoosesTheTransport)
{
    struct Case {
        const char *name;
        bool rfc2217;
    };
    // The prefix has to match exactly, lower case and with both slashes, and both a host and a
    // port other than 0 are needed.
    const Case cases[] = {
        {"rfc2217://192.168.1.20:4001", true}, {"rfc2217://rack-7.example.com:2000", true},
        {"rfc2217://host:0", false},          {"rfc2217://:4001", false},
        {"rfc2217://host", false},            {"rfc2217:/host:4001", false},
        {"RFC2217://host:4001", false},       {"192.168.1.20:4001", false},
        {"/dev/ttyUSB0", false},              {nullptr, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(isRfc2217Port(c.name), c.rfc2217) << (c.name ? c.name : "(null)");
        // An RFC 2217 port can be set to 8E1: it is no raw network port.
        if (c.rfc2217) {
            EXPECT_FALSE(isNetworkPort(c.name)) << c.name;
        }
    }
    // The temporary transport lives until the end of the statement, so its raw pointer is still
    // valid in the comparison.
    EXPECT_NE(dynamic_cast<SIoRfc2217 *>(newPortTransport("rfc2217://127.0.0.1:4001").get()), nullptr);
}

TEST(Rfc2217Transport, OpenNegotiatesAndSetsTheLineAsAsked)
{
    struct Case {
        int baudIndex, dataBits, parity, stopBits;
        Bytes baud;
        uint8_t parityCode; // 0: not sent
        uint8_t stopCode;
    };
    // The first four numbers are the arguments of open(), the rest what must reach the server.
    // Baud index 0 gives 9600 (0x2580), 1 gives 19200 (0x4B00), 2 gives 38400 (0x9600) and 3 gives
    // 115200 (0x1C200). Parity 2, 0 and 1 are sent as 1 (none), 3 (even) and 2 (odd).
    const Case cases[] = {
        {3, 8, 2, 1, {0x00, 0x01, 0xC2, 0x00}, 1, 1}, // the generator's 8N1
        {3, 8, 0, 1, {0x00, 0x01, 0xC2, 0x00}, 3, 1}, // the bootloader's 8E1
        {0, 7, 1, 2, {0x00, 0x00, 0x25, 0x80}, 2, 2},
        {1, 8, 9, 1, {0x00, 0x00, 0x4B, 0x00}, 0, 1}, // parity left as it is
        {2, 8, 2, 1, {0x00, 0x00, 0x96, 0x00}, 1, 1},
    };
    for (const Case &c : cases) {
        // With no parity sent, waiting for a fifth payload would only run into the time limit.
        const size_t settings = c.parityCode ? 5 : 4;
        ScriptedServer server([&](PeerConn &conn) {
            settingsIn(conn, settings);
            untilClosed(conn);
        });
        // Declared after the server, so it is destroyed first: if an assertion leaves the loop
        // early, the connection closes and the script can end before the server's destructor joins
        // it.
        SIoRfc2217 io;
        ASSERT_TRUE(io.open(server.name().c_str(), c.baudIndex, c.dataBits, c.parity, c.stopBits))
            << io.openFailureReason();
        EXPECT_EQ(io.openFailureReason(), nullptr);
        EXPECT_EQ(std::string(io.name()), server.name());
        io.close();
        EXPECT_EQ(io.name(), nullptr);
        // Has to follow close(), because the script runs until the client hangs up.
        PeerConn &conn = server.join();

        // WILL COM-PORT-OPTION, BINARY both ways, SUPPRESS-GO-AHEAD both ways.
        for (const char *asked : {"251 44", "251 0", "253 0", "251 3", "253 3"})
            EXPECT_NE(std::find(conn.options.begin(), conn.options.end(), asked), conn.options.end()) << asked;
        Bytes value;
        ASSERT_TRUE(conn.setting(1, &value));
        EXPECT_EQ(value, c.baud);
        ASSERT_TRUE(conn.setting(2, &value));
        EXPECT_EQ(value, Bytes{uint8_t(c.dataBits)});
        // Parity 9 must lead to no SET-PARITY at all, not to one with some default value.
        EXPECT_EQ(conn.setting(3, &value), c.parityCode != 0);
        if (c.parityCode) {
            EXPECT_EQ(value, Bytes{c.parityCode});
        }
        ASSERT_TRUE(conn.setting(4, &value));
        EXPECT_EQ(value, Bytes{c.stopCode});
        ASSERT_TRUE(conn.setting(5, &value));
        EXPECT_EQ(value, Bytes{1}); // no flow control
        // Opening must send the device itself nothing; only commands are allowed.
        EXPECT_TRUE(conn.data.empty()) << hex(conn.data);
    }
}

TEST(Rfc2217Transport, AServerThatRefusesAnOptionOrASettingFailsTheOpenWithTheReason)
{
    struct Case {
        const char *what;
        std::function<void(PeerConn &)> configure;
        const char *reason;
    };
    // Each server departs from the cooperative one in a single point, so the reason can come only
    // from that point. The expected texts rest on the open below asking for 115200 baud and 8E1.
    const Case cases[] = {
        {"COM-PORT-OPTION refused",
         [](PeerConn &c) {
             // This replaces the default answers altogether, so the options that are not under
             // test have to be accepted here again.
             c.onOption = [](PeerConn &p, uint8_t verb, uint8_t option) {
                 if (verb == WILL)
                     p.send({IAC, uint8_t(option == COM ? DONT : DO), option});
                 else if (verb == DO)
                     p.send({IAC, WILL, option});
             };
         },
         "the device server refused the COM-PORT-OPTION (RFC 2217): its port cannot be set from here"},
        {"binary refused",
         [](PeerConn &c) {
             c.onOption = [](PeerConn &p, uint8_t verb, uint8_t option) {
                 // BINARY is accepted from the client to the server and refused only in the other
                 // direction, which must be enough to fail the open.
                 if (verb == WILL)
                     p.send({IAC, DO, option});
                 else if (verb == DO)
                     p.send({IAC, uint8_t(option == telnet::OptBinary ? WONT : WILL), option});
             };
         },
         "the device server refused binary transmission (Telnet BINARY)"},
        {"another baud rate",
         [](PeerConn &c) {
             c.onSub = [](PeerConn &p, const Bytes &s) {
                 // 0x2580 is 9600. The other settings are echoed, and so accepted.
                 p.answer(s[0], s[0] == 1 ? Bytes{0, 0, 0x25, 0x80} : Bytes(s.begin() + 1, s.end()));
             };
         },
         "the device server set 9600 baud, not 115200"},
        {"no parity",
         [](PeerConn &c) {
             c.onSub = [](PeerConn &p, const Bytes &s) {
                 // 1 stands for no parity, where the client asked for 3, even.
                 p.answer(s[0], s[0] == 3 ? Bytes{1} : Bytes(s.begin() + 1, s.end()));
             };
         },
         "the device server set none parity, not even"},
        {"seven data bits",
         [](PeerConn &c) {
             c.onSub = [](PeerConn &p, const Bytes &s) {
                 p.answer(s[0], s[0] == 2 ? Bytes{7} : Bytes(s.begin() + 1, s.end()));
             };
         },
         "the device server set 7 data bits, not 8"},
        {"hardware flow control",
         [](PeerConn &c) {
             c.onSub = [](PeerConn &p, const Bytes &s) {
                 p.answer(s[0], s[0] == 5 ? Bytes{3} : Bytes(s.begin() + 1, s.end()));
             };
         },
         "the device server set hardware flow control, not no flow control"},
        {"a malformed answer",
         [](PeerConn &c) {
             c.onSub = [](PeerConn &p, const Bytes &s) {
                 // Three bytes where a baud rate takes four.
                 p.answer(s[0], s[0] == 1 ? Bytes{0x01, 0xC2, 0x00} : Bytes(s.begin() + 1, s.end()));
             };
         },
         "the device server's answer to SET-BAUDRATE is malformed"},
        {"closed", [](PeerConn &c) { c.onSub = [](PeerConn &p, const Bytes &) { p.closedByClient = true; }; },
         "the device server closed the connection"},
    };
    for (const Case &c : cases) {
        ScriptedServer server([&](PeerConn &conn) {
            c.configure(conn);
            // In the "closed" case onSub sets this flag itself, which ends the script and closes
            // the socket while the client still waits for its answer. In the other cases the flag
            // is set once the client has hung up.
            conn.until([&] { return conn.closedByClient; }, 10000);
        });
        SIoRfc2217 io;
        // The reason is expected on standard error as well as from openFailureReason().
        testing::internal::CaptureStderr();
        EXPECT_FALSE(io.open(server.name().c_str(), 3, 8, 0, 1)) << c.what;
        const std::string printed = testing::internal::GetCapturedStderr();
        ASSERT_NE(io.openFailureReason(), nullptr) << c.what;
        EXPECT_EQ(std::string(io.openFailureReason()), c.reason) << c.what;
        EXPECT_NE(printed.find(c.reason), std::string::npos) << printed;
        // After a failed open the transport must behave as closed: no name, and errors from
        // waiting and writing.
        EXPECT_EQ(io.name(), nullptr);
        EXPECT_EQ(io.waitReadable(1), -1);
        EXPECT_EQ(io.write("x", 1), -1);
    }
}

TEST(Rfc2217Transport, AServerThatDoesNotSpeakTelnetFailsTheOpenAfterTheAnswerTime)
{
    // A raw TCP port takes the negotiation as data and answers nothing.
    ScriptedServer server([](PeerConn &conn) {
        // The default would answer the options like a Telnet server. The connection stays open, so
        // that the silence, not a hang-up, is what fails the open.
        conn.onOption = [](PeerConn &, uint8_t, uint8_t) {};
        conn.until([&] { return conn.closedByClient; }, 15000);
    });
    SIoRfc2217 io;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(io.open(server.name().c_str(), 3, 8, 2, 1));
    testing::internal::GetCapturedStderr();
    ASSERT_NE(io.openFailureReason(), nullptr);
    EXPECT_EQ(std::string(io.openFailureReason()),
              "the device server did not answer the Telnet negotiation: is its port set to RFC 2217 (telnet "
              "COM-PORT-OPTION)?");
}

TEST(Rfc2217Transport, NoServerAndABadNameFailTheOpen)
{
    SIoRfc2217 io;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(io.open("rfc2217://127.0.0.1:1", 3, 8, 2, 1));
    EXPECT_EQ(std::string(io.openFailureReason()), "no connection to the device server (Connection refused)");
    EXPECT_FALSE(io.open("127.0.0.1:4001", 3, 8, 2, 1));
    EXPECT_EQ(std::string(io.openFailureReason()), "not an RFC 2217 port name (rfc2217://HOST:PORT)");
    testing::internal::GetCapturedStderr();
}

// Every byte value, twice, in the order 0..255 then 255..0.
Bytes everyByte()
{
    Bytes bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(uint8_t(i));
    // This run begins with the 255 that ended the first, so two 0xFF stand side by side at
    // positions 255 and 256 and become four on the wire.
    for (int i = 255; i >= 0; --i)
        bytes.push_back(uint8_t(i));
    return bytes;
}

TEST(Rfc2217Transport, EveryByteValuePassesBothWaysAmongTelnetCommands)
{
    const Bytes bytes = everyByte();
    ScriptedServer server([&](PeerConn &conn) {
        settingsIn(conn);
        // The client's data, all of it.
        conn.until([&] { return conn.data.size() >= bytes.size(); });
        // Back, doubled, with notifications, a flow-control pair and a NOP
        // in between, one byte a send so every boundary is crossed.
        Bytes out;
        for (size_t i = 0; i < bytes.size(); ++i) {
            out.push_back(bytes[i]);
            if (bytes[i] == IAC)
                out.push_back(IAC);
            // Insertions come after byte i and its doubled IAC, so they never split a pair. This
            // one, a modem state, holds a doubled 0xFF of its own.
            if (i == 10)
                out.insert(out.end(), {IAC, SB, COM, 107, 0xFF, 0xFF, IAC, SE});
            if (i == 100)
                out.insert(out.end(), {IAC, SB, COM, 106, 0x60, IAC, SE, IAC, 241});
            // Suspend and resume back to back: neither may show up in the data.
            if (i == 300)
                out.insert(out.end(), {IAC, SB, COM, 108, IAC, SE, IAC, SB, COM, 109, IAC, SE});
        }
        for (uint8_t c : out)
            conn.send({c});
        untilClosed(conn);
    });
    SIoRfc2217 io;
    ASSERT_TRUE(io.open(server.name().c_str(), 3, 8, 2, 1)) << io.openFailureReason();
    // The result counts the caller's 512 bytes, not the 514 that go out once the two 0xFF are
    // doubled.
    ASSERT_EQ(io.write(bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
    Bytes got(bytes.size());
    ASSERT_EQ(io.waitReadable(5000), 1);
    // waitReadable only says that some data is there, while the server sends byte by byte, so this
    // one read is expected to go on until the buffer is full.
    EXPECT_EQ(io.read(got.data(), static_cast<unsigned>(got.size())), static_cast<int>(got.size()));
    EXPECT_EQ(got, bytes);
    io.close();
    EXPECT_EQ(server.join().data, bytes);
}

TEST(Rfc2217Transport, CommandsAloneAreNoInputAndAClosedConnectionIsAnError)
{
    // Shared between the test's thread and the server's: it holds back the "ok" until the client
    // has been seen to get no input from commands alone.
    std::atomic<bool> checked{false};
    ScriptedServer server([&](PeerConn &conn) {
        settingsIn(conn);
        conn.send({IAC, SB, COM, 107, 0x30, IAC, SE, IAC, 241});
        conn.until([&] { return checked.load(); });
        conn.sendData({'o', 'k'});
        // Waiting for the client's "!" keeps the server from hanging up before the client has read
        // and written.
        conn.until([&] { return conn.data.size() >= 1; });
        // then hang up
    });
    SIoRfc2217 io;
    ASSERT_TRUE(io.open(server.name().c_str(), 3, 8, 2, 1)) << io.openFailureReason();
    // 0 means the time ran out without data, although a notification and a NOP had been sent.
    EXPECT_EQ(io.waitReadable(300), 0);
    uint8_t byte = 0;
    EXPECT_EQ(io.read(&byte, 1), 0);
    checked = true;
    char two[2] = {};
    ASSERT_EQ(io.waitReadable(5000), 1);
    EXPECT_EQ(io.read(two, 2), 2);
    EXPECT_EQ(std::string(two, 2), "ok");
    EXPECT_EQ(io.write("!", 1), 1);
    // When this returns, the server's thread has closed the socket, so the next wait meets the end
    // of the connection and gives -1.
    server.join();
    EXPECT_EQ(io.waitReadable(5000), -1);
    EXPECT_EQ(io.read(&byte, 1), 0);
}

TEST(Rfc2217Transport, FlushInputPurgesTheServersBufferAndDropsWhatCameBefore)
{
    ScriptedServer server([&](PeerConn &conn) {
        settingsIn(conn);
        conn.sendData({'o', 'l', 'd', 0xFF});
        // The purge: answered; the next data is what the client then reads.
        conn.subsReach(6);
        // The "?" is the client's sign that its checks after the purge are done; sent earlier,
        // "new" could be dropped by the purge or spoil the check for silence.
        conn.until([&] { return conn.data.size() >= 1; });
        conn.sendData({'n', 'e', 'w'});
        untilClosed(conn);
    });
    SIoRfc2217 io;
    ASSERT_TRUE(io.open(server.name().c_str(), 3, 8, 2, 1)) << io.openFailureReason();
    ASSERT_EQ(io.waitReadable(5000), 1); // the old bytes are there
    EXPECT_TRUE(io.flushInput(100));
    // A wait of 0 ms looks only at what is there now: the old bytes must be gone, the 0xFF among
    // them included.
    EXPECT_EQ(io.waitReadable(0), 0);
    ASSERT_EQ(io.write("?", 1), 1);
    char got[3] = {};
    ASSERT_EQ(io.waitReadable(5000), 1);
    EXPECT_EQ(io.read(got, 3), 3);
    EXPECT_EQ(std::string(got, 3), "new");
    io.close();
    PeerConn &conn = server.join();
    ASSERT_GE(conn.subs.size(), 6u);
    // Index 5 is the sixth payload, the first after the five settings of the open.
    EXPECT_EQ(conn.subs[5], (Bytes{12, 1})); // PURGE-DATA, the server's receive buffer
}

TEST(Rfc2217Transport, WritesWaitWhileTheServerHasSuspendedThem)
{
    std::atomic<bool> resumed{false};
    ScriptedServer server([&](PeerConn &conn) {
        settingsIn(conn);
        // The order matters: TCP delivers the suspension before the 's', so a client that sees the
        // 's' as readable has the suspension behind it.
        conn.send({IAC, SB, COM, 108, IAC, SE});
        conn.sendData({'s'});
        // Whatever comes in the next half second came while suspended.
        conn.until([] { return false; }, 500);
        // True only if nothing arrived during the half second; the test reads it after the join.
        resumed = conn.data.empty();
        conn.send({IAC, SB, COM, 109, IAC, SE});
        conn.until([&] { return conn.data.size() >= 2; });
        untilClosed(conn);
    });
    SIoRfc2217 io;
    ASSERT_TRUE(io.open(server.name().c_str(), 3, 8, 2, 1)) << io.openFailureReason();
    ASSERT_EQ(io.waitReadable(5000), 1); // the suspension came before this
    // Called while the server still has writing suspended; both bytes must nevertheless be
    // accepted and arrive after the resume.
    EXPECT_EQ(io.write("ab", 2), 2);
    io.close();
    PeerConn &conn = server.join();
    EXPECT_TRUE(resumed.load()) << "data was sent while suspended";
    EXPECT_EQ(conn.data, (Bytes{'a', 'b'}));
}

// A server that never stops sending (a floating line behind it, a chatty
// device; or only Telnet commands): a write still goes out at once, the
// input buffer stays within its cap while nobody reads, the data is read
// as it came, and a flush gives up with the cause. The flood runs from the
// line's setup until the client has closed.
TEST(Rfc2217Transport, AServerThatFloodsCannotHoldUpAWriteOrGrowTheBuffer)
{
    struct Case {
        const char *what;
        std::function<uint8_t(unsigned long long)> byteAt; // the stream's byte at each position
        bool data; // the stream carries data bytes
    };
    const Case cases[] = {
        {"data", [](unsigned long long at) { return uint8_t('a' + at % 26); }, true},
        {"Telnet commands", [](unsigned long long at) { return uint8_t(at % 2 == 0 ? IAC : 241); }, false},
    };
    for (const Case &c : cases) {
        std::atomic<unsigned long long> flooded{0};
        ScriptedServer server([&](PeerConn &conn) {
            settingsIn(conn);
            // Mind the purge and the client's data between the pieces.
            Bytes piece(4096);
            while (!conn.closedByClient) {
                for (size_t i = 0; i < piece.size(); ++i)
                    piece[i] = c.byteAt(flooded + i);
                flooded += conn.trySend(piece, 5);
                conn.until([] { return false; }, 5);
            }
        });
        SIoRfc2217 io;
        ASSERT_TRUE(io.open(server.name().c_str(), 3, 8, 2, 1)) << c.what << ": " << io.openFailureReason();
        // Let the flood fill what it can.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(io.write("w", 1), 1) << c.what;
            EXPECT_LE(io.inputBuffered(), SIoRfc2217::inputCap) << c.what;
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(20)) << c.what; // far below a write that waits for a pause
        EXPECT_GT(flooded.load(), 0u) << c.what;
        if (c.data) {
            // What waits is the server's text, in order.
            Bytes got(5000);
            ASSERT_EQ(io.waitReadable(1000), 1) << c.what;
            ASSERT_EQ(io.read(got.data(), 5000), 5000) << c.what;
            for (size_t i = 1; i < got.size(); ++i)
                ASSERT_EQ(got[i], uint8_t('a' + (got[i - 1] - 'a' + 1) % 26)) << c.what << " at " << i;
            EXPECT_LE(io.inputBuffered(), SIoRfc2217::inputCap) << c.what;
            // The purge does not end the flood: the flush gives up.
            testing::internal::CaptureStderr();
            EXPECT_FALSE(io.flushInput(100)) << c.what;
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_EQ(io.lastFlush().end, SerialIo::FlushReport::NeverQuiet) << c.what;
            EXPECT_NE(said.find("the line never went quiet: " + server.name() + " sent 4097 bytes"), std::string::npos)
                << said;
        } else {
            // Commands alone are no input, however many.
            EXPECT_EQ(io.waitReadable(200), 0) << c.what;
            EXPECT_TRUE(io.flushInput(100)) << c.what;
        }
        io.close();
        PeerConn &conn = server.join();
        EXPECT_EQ(std::count(conn.data.begin(), conn.data.end(), 'w'), 20) << c.what;
    }
}

// A stop request ends the wait for the server's answers during the open,
// which then fails saying so, not as a server that does not answer.
TEST(Rfc2217Transport, AStopEndsTheOpenWhileTheServerIsSilent)
{
    std::atomic<bool> done{false};
    ScriptedServer server([&](PeerConn &conn) {
        conn.onOption = [](PeerConn &, uint8_t, uint8_t) {};
        conn.until([&] { return conn.closedByClient || done.load(); }, 15000);
    });
    SIoRfc2217 io;
    const auto start = std::chrono::steady_clock::now();
    io.setStopCheck([&] { return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(200); });
    testing::internal::CaptureStderr();
    EXPECT_FALSE(io.open(server.name().c_str(), 3, 8, 2, 1));
    testing::internal::GetCapturedStderr();
    done = true;
    ASSERT_NE(io.openFailureReason(), nullptr);
    EXPECT_EQ(std::string(io.openFailureReason()), "stopped before the device server had set the port");
}

TEST(Rfc2217Transport, UnknownOptionsAreRefusedOnceAndASignatureRequestIsAnswered)
{
    ScriptedServer server([&](PeerConn &conn) {
        // ser2net offers to echo; a server may also ask for terminal types.
        conn.send({IAC, WILL, telnet::OptEcho, IAC, DO, 24, IAC, SB, COM, 100, IAC, SE});
        // Six payloads: the answer to the signature request and the five settings.
        settingsIn(conn, 6);
        untilClosed(conn);
    });
    SIoRfc2217 io;
    ASSERT_TRUE(io.open(server.name().c_str(), 3, 8, 2, 1)) << io.openFailureReason();
    io.close();
    PeerConn &conn = server.join();
    // Exactly one refusal: the client must neither ignore the offer nor repeat its answer.
    EXPECT_EQ(std::count(conn.options.begin(), conn.options.end(), "254 1"), 1); // DONT ECHO
    EXPECT_EQ(std::count(conn.options.begin(), conn.options.end(), "252 24"), 1); // WONT TERMINAL-TYPE
    Bytes signature;
    // The request came as command 100 without a value; the client's answer is command 0 with the
    // text as its value.
    ASSERT_TRUE(conn.setting(0, &signature));
    EXPECT_EQ(std::string(signature.begin(), signature.end()), "Korvo Setup");
}

} // namespace
