#include "SIoRfc2217.h"
#include "Logging.h"

#include "NetSocket.h"
#include "PortTransport.h"
#include "TelnetCodec.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace cp = telnet::comport;

constexpr int stopPollMs = SerialIo::stopPollMs;
constexpr size_t inputCap = SIoRfc2217::inputCap;

// Indexed by open()'s baudIndex, so the order matters: 3 is 115200.
const uint32_t kBaudRates[] = {9600, 19200, 38400, 115200};

// Option negotiation state of one side of one option (RFC 1143, without
// the states for switching an option off, which this client never asks).
enum class Q : uint8_t { No, Yes, WantYes };

// The options this client takes: for itself (WILL) and from the server (DO).
bool usSupported(uint8_t option)
{
    return option == telnet::OptBinary || option == telnet::OptSuppressGoAhead || option == telnet::OptComPort;
}

// The COM-PORT-OPTION is taken for this side only: a server that offers it with WILL is answered
// DONT.
bool himSupported(uint8_t option)
{
    return option == telnet::OptBinary || option == telnet::OptSuppressGoAhead;
}

const char *commandName(uint8_t command)
{
    switch (command) {
    case cp::SetBaudRate: return "SET-BAUDRATE";
    case cp::SetDataSize: return "SET-DATASIZE";
    case cp::SetParity: return "SET-PARITY";
    case cp::SetStopSize: return "SET-STOPSIZE";
    case cp::SetControl: return "SET-CONTROL";
    case cp::PurgeData: return "PURGE-DATA";
    default: return "a COM-PORT-OPTION command";
    }
}

// The server may answer with any byte, so a value without a name is shown as its number.
std::string parityName(uint8_t value)
{
    switch (value) {
    case cp::ParityNone: return "none";
    case cp::ParityOdd: return "odd";
    case cp::ParityEven: return "even";
    case cp::ParityMark: return "mark";
    case cp::ParitySpace: return "space";
    default: return "code " + std::to_string(value);
    }
}

std::string stopName(uint8_t value)
{
    switch (value) {
    case cp::StopOne: return "1";
    case cp::StopTwo: return "2";
    case cp::StopOneAndHalf: return "1.5";
    default: return "code " + std::to_string(value);
    }
}

std::string controlName(uint8_t value)
{
    switch (value) {
    case cp::ControlNoFlowControl: return "no flow control";
    case 2: return "XON/XOFF flow control";
    case 3: return "hardware flow control";
    default: return "control code " + std::to_string(value);
    }
}

// Needs at least four bytes; open() has already compared the answer's length with the four it
// sent.
uint32_t bigEndian32(const std::vector<uint8_t> &v)
{
    return uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | uint32_t(v[3]);
}

const char *const stoppedOpening = "stopped before the device server had set the port";

// Never negative, because waitForDescriptor() takes a negative time as no limit.
int msLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

struct SIoRfc2217::State {
    NetSocket socket;
    bool ended = false; // the server closed the connection, or it failed
    std::string name;
    std::string failure;

    // Kept for the whole connection, as a Telnet command may be split between two recv() calls.
    telnet::Decoder decoder;
    std::vector<uint8_t> input; // decoded data not yet read
    // Must not pass input.size(), or the subtraction in buffered() would wrap round.
    size_t inputPos = 0;

    std::array<Q, 256> us{};
    std::array<Q, 256> him{};
    std::array<bool, 256> usRefused{};
    std::array<bool, 256> himRefused{};

    // The server's last answer to each client command (0 to 12), once it came.
    std::array<bool, 13> answered{};
    std::array<std::vector<uint8_t>, 13> answers;

    bool suspended = false; // FLOWCONTROL-SUSPEND until FLOWCONTROL-RESUME
    uint8_t lineState = 0;
    uint8_t modemState = 0;

    size_t buffered() const { return input.size() - inputPos; }
    // Raw bytes read from the connection, for the bound of write()'s look.
    size_t taken = 0;

    // Sends all bytes, waiting at most writeStallMs for room each time.
    // Returns how many went out.
    size_t sendAll(const uint8_t *bytes, size_t length)
    {
        size_t sent = 0;
        while (sent < length && socket.valid()) {
            const long n = socket.send(bytes + sent, length - sent);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n == NetSocket::wouldBlock && socket.wait(true, writeStallMs) == 1)
                continue;
            if (n == NetSocket::failed)
                ended = true;
            break;
        }
        return sent;
    }

    bool send(const std::vector<uint8_t> &bytes) { return sendAll(bytes.data(), bytes.size()) == bytes.size(); }

    void sendOption(uint8_t verb, uint8_t option)
    {
        std::vector<uint8_t> out;
        telnet::appendOption(out, verb, option);
        send(out);
    }

    // Asks for an option of ours (WILL) or of the server's (DO).
    void ask(uint8_t verb, uint8_t option)
    {
        (verb == telnet::WILL ? us : him)[option] = Q::WantYes;
        // WantYes marks the request as under way, so that handleOption() takes the reply as its
        // answer and sends nothing back.
        sendOption(verb, option);
    }

    // A supported option is answered only when the server's wish changes its state. A WILL met in
    // WantYes is the reply to our DO, and one met in Yes is a repeat; confirming either could keep
    // both sides answering each other for ever. DO and DONT work the same way on our own options.
    void handleOption(uint8_t verb, uint8_t option)
    {
        using namespace telnet;
        switch (verb) {
        case WILL:
            // An unsupported option is refused each time it is offered, and its state stays No.
            if (!himSupported(option))
                sendOption(DONT, option);
            else if (him[option] == Q::No)
                sendOption(DO, option);
            if (himSupported(option))
                him[option] = Q::Yes;
            break;
        case WONT:
            if (him[option] == Q::WantYes)
                himRefused[option] = true;
            else if (him[option] == Q::Yes)
                sendOption(DONT, option);
            him[option] = Q::No;
            break;
        case DO:
            if (!usSupported(option))
                sendOption(WONT, option);
            else if (us[option] == Q::No)
                sendOption(WILL, option);
            if (usSupported(option))
                us[option] = Q::Yes;
            break;
        case DONT:
            if (us[option] == Q::WantYes)
                usRefused[option] = true;
            else if (us[option] == Q::Yes)
                sendOption(WONT, option);
            us[option] = Q::No;
            break;
        default:
            break;
        }
    }

    // The first byte is the command plus ServerOffset, the rest its value. Notifications and flow
    // control change their fields directly; other answers are stored under the command number,
    // where open() and flushInput() look for them.
    void handleComPort(const std::vector<uint8_t> &payload)
    {
        if (payload.empty() || payload[0] < cp::ServerOffset)
            return;
        const uint8_t command = static_cast<uint8_t>(payload[0] - cp::ServerOffset);
        const std::vector<uint8_t> value(payload.begin() + 1, payload.end());
        switch (command) {
        case cp::Signature:
            // An empty signature asks for ours.
            if (value.empty()) {
                static const char signature[] = "Korvo Setup";
                std::vector<uint8_t> out;
                telnet::appendComPort(out, cp::Signature,
                                      std::vector<uint8_t>(signature, signature + sizeof signature - 1));
                send(out);
            }
            break;
        case cp::NotifyLineState:
            if (!value.empty())
                lineState = value[0];
            break;
        case cp::NotifyModemState:
            if (!value.empty())
                modemState = value[0];
            break;
        case cp::FlowControlSuspend:
            suspended = true;
            break;
        case cp::FlowControlResume:
            suspended = false;
            break;
        default:
            // The number comes from the network and is used as an index, so one past the end of
            // the arrays is dropped.
            if (command < answers.size()) {
                answers[command] = value;
                answered[command] = true;
            }
            break;
        }
    }

    // Drops the data read so far from the front of the input.
    void compact()
    {
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(inputPos));
        inputPos = 0;
    }

    // Reads what the connection has within ms milliseconds (0 only looks)
    // and decodes it: no more than the input buffer has room for (decoding
    // never makes more data bytes than it reads). 1 when bytes came, 0 after
    // the time-out or at once while the buffer is full, -1 when the
    // connection has ended.
    int pump(int ms)
    {
        if (!socket.valid() || ended)
            return -1;
        uint8_t bytes[16384];
        // What was read goes once it is at least what waits, or when the
        // room behind it is short: the buffer never holds more than inputCap.
        if (inputPos > 0 && (inputPos >= buffered() || input.size() + sizeof bytes > inputCap))
            compact();
        const size_t room = inputCap - input.size();
        if (room == 0)
            return 0; // read on once the reader has taken some
        const int ready = socket.wait(false, ms);
        if (ready <= 0)
            return ready < 0 ? -1 : 0;
        const long n = socket.receive(bytes, std::min(sizeof bytes, room));
        if (n == NetSocket::wouldBlock)
            return 0;
        if (n <= 0) {
            ended = true;
            return -1;
        }
        taken += static_cast<size_t>(n);
        std::vector<telnet::Event> events;
        decoder.feed(bytes, static_cast<size_t>(n), input, events);
        for (const telnet::Event &event : events) {
            if (event.kind == telnet::Event::Option)
                handleOption(event.verb, event.option);
            else if (event.kind == telnet::Event::Subnegotiation && event.option == telnet::OptComPort)
                handleComPort(event.payload);
        }
        return 1;
    }

    // Pumps until done() holds or the deadline passes; false when it did not
    // come to hold. With a stopper, its stop request ends the wait too (it
    // is asked at least every stopPollMs). With dropWhenFull, data that
    // fills the input buffer is dropped, so that the commands behind it
    // can be read: for waits whose data is of no use (before the line is
    // set, before a purge).
    template <typename Done>
    bool pumpUntil(Done done, Clock::time_point deadline, const SerialIo *stopper, bool dropWhenFull = false)
    {
        while (!done()) {
            if (stopper && stopper->stopRequested())
                return false;
            if (dropWhenFull && input.size() >= inputCap) {
                input.clear();
                inputPos = 0;
            }
            const int r = pump(std::min(msLeft(deadline), stopPollMs));
            if (r < 0 || Clock::now() >= deadline)
                return done();
            // A full buffer is not read from: the wait goes on as a sleep.
            if (r == 0 && input.size() >= inputCap)
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min(msLeft(deadline), stopPollMs)));
        }
        return true;
    }
};

SIoRfc2217::SIoRfc2217() : d(new State) {}

SIoRfc2217::~SIoRfc2217() = default;

void SIoRfc2217::close()
{
    const std::string failure = d->failure;
    d.reset(new State);
    d->failure = failure;
}

bool SIoRfc2217::open(const char *name, int baudIndex, int dataBits, int parity, int stopBits)
{
    using namespace telnet;
    close();
    d->failure.clear();
    auto fail = [this, name](const std::string &why) {
        d->failure = why;
        diagnosticf(stderr, "couldn't open %s: %s\n", name ? name : "(null)", why.c_str());
        close();
        return false;
    };

    const size_t schemeLength = std::strlen(scheme);
    if (!isRfc2217Port(name))
        return fail("not an RFC 2217 port name (rfc2217://HOST:PORT)");
    if (baudIndex < 0 || baudIndex >= static_cast<int>(sizeof kBaudRates / sizeof kBaudRates[0]) || dataBits < 5 ||
        dataBits > 8)
        return fail("line settings the device server cannot be asked for");
    const char *address = name + schemeLength;
    const char *colon = std::strrchr(address, ':');
    const std::string host(address, static_cast<size_t>(colon - address));
    std::string cause;
    d->socket = netConnect(host.c_str(), colon + 1, false, [this] { return stopRequested(); }, &cause);
    if (!d->socket.valid())
        return fail(stopRequested() ? std::string("stopped before the device server was reached")
                                    : "no connection to the device server (" + cause + ")");
    d->name = name;

    // Binary both ways (0xFF is the only byte that needs care then, and CR
    // passes as it is), no go-aheads, and the COM-PORT-OPTION.
    d->ask(WILL, OptComPort);
    d->ask(WILL, OptBinary);
    d->ask(DO, OptBinary);
    d->ask(WILL, OptSuppressGoAhead);
    d->ask(DO, OptSuppressGoAhead);
    const auto negotiated = [this] {
        return d->us[OptComPort] != Q::WantYes && d->us[OptBinary] != Q::WantYes && d->him[OptBinary] != Q::WantYes;
    };
    d->pumpUntil(negotiated, Clock::now() + std::chrono::milliseconds(answerTimeoutMs), this, true);
    if (stopRequested())
        return fail(stoppedOpening);
    if (d->ended)
        return fail("the device server closed the connection");
    if (!negotiated())
        return fail("the device server did not answer the Telnet negotiation: is its port set to RFC 2217 "
                    "(telnet COM-PORT-OPTION)?");
    if (d->us[OptComPort] != Q::Yes)
        return fail("the device server refused the COM-PORT-OPTION (RFC 2217): its port cannot be set from here");
    if (d->us[OptBinary] != Q::Yes || d->him[OptBinary] != Q::Yes)
        return fail("the device server refused binary transmission (Telnet BINARY)");

    // The settings, all in one go; each answer carries the value set.
    const uint32_t baud = kBaudRates[baudIndex];
    uint8_t parityCode = 0;
    switch (parity) {
    case 0: parityCode = cp::ParityEven; break;
    case 1: parityCode = cp::ParityOdd; break;
    case 2: parityCode = cp::ParityNone; break;
    default: break; // left as the server's port has it
    }
    const uint8_t stopCode = stopBits == 1 ? cp::StopOne : cp::StopTwo;
    struct Setting {
        uint8_t command;
        std::vector<uint8_t> value;
    };
    std::vector<Setting> settings{
        {cp::SetBaudRate,
         {uint8_t(baud >> 24), uint8_t(baud >> 16), uint8_t(baud >> 8), uint8_t(baud)}},
        {cp::SetDataSize, {uint8_t(dataBits)}},
    };
    if (parityCode != 0)
        settings.push_back({cp::SetParity, {parityCode}});
    settings.push_back({cp::SetStopSize, {stopCode}});
    settings.push_back({cp::SetControl, {cp::ControlNoFlowControl}});
    std::vector<uint8_t> out;
    for (const Setting &setting : settings) {
        d->answered[setting.command] = false;
        appendComPort(out, setting.command, setting.value);
    }
    if (!d->send(out))
        return fail("the device server closed the connection");
    const auto allAnswered = [this, &settings] {
        for (const Setting &setting : settings)
            if (!d->answered[setting.command])
                return false;
        return true;
    };
    d->pumpUntil(allAnswered, Clock::now() + std::chrono::milliseconds(answerTimeoutMs), this, true);
    if (stopRequested())
        return fail(stoppedOpening);
    for (const Setting &setting : settings) {
        const uint8_t command = setting.command;
        if (!d->answered[command])
            return fail(d->ended ? std::string("the device server closed the connection")
                                 : std::string("the device server did not answer ") + commandName(command));
        const std::vector<uint8_t> &got = d->answers[command];
        if (got.size() != setting.value.size())
            return fail(std::string("the device server's answer to ") + commandName(command) + " is malformed");
        if (got == setting.value)
            continue;
        std::string why;
        switch (command) {
        case cp::SetBaudRate:
            why = "the device server set " + std::to_string(bigEndian32(got)) + " baud, not " +
                  std::to_string(baud);
            break;
        case cp::SetDataSize:
            why = "the device server set " + std::to_string(got[0]) + " data bits, not " + std::to_string(dataBits);
            break;
        case cp::SetParity:
            why = "the device server set " + parityName(got[0]) + " parity, not " + parityName(parityCode);
            break;
        case cp::SetStopSize:
            why = "the device server set " + stopName(got[0]) + " stop bits, not " + stopName(stopCode);
            break;
        default:
            why = "the device server set " + controlName(got[0]) + ", not " + controlName(setting.value[0]);
            break;
        }
        return fail(why);
    }
    return true;
}

size_t SIoRfc2217::inputBuffered() const
{
    return d->input.size();
}

// The text belongs to the State: the pointer lasts only until the next open() or close().
const char *SIoRfc2217::openFailureReason() const
{
    return d->failure.empty() ? nullptr : d->failure.c_str();
}

int SIoRfc2217::read(void *buf, unsigned len)
{
    if (len > INT_MAX)
        len = INT_MAX;
    auto *out = static_cast<uint8_t *>(buf);
    unsigned got = 0;
    while (got < len) {
        const size_t take = std::min<size_t>(d->buffered(), len - got);
        if (take > 0) {
            std::memcpy(out + got, d->input.data() + d->inputPos, take);
            d->inputPos += take;
            got += static_cast<unsigned>(take);
            continue;
        }
        // Commands alone may come before the data: wait out the gap for data.
        const auto deadline = Clock::now() + std::chrono::milliseconds(readGapMs);
        if (!d->pumpUntil([this] { return d->buffered() > 0; }, deadline, nullptr))
            break;
    }
    return static_cast<int>(got);
}

int SIoRfc2217::write(const void *buf, unsigned len)
{
    if (len == 0)
        return 0;
    if (!d->socket.valid() || d->ended)
        return -1;
    if (len > INT_MAX)
        len = INT_MAX;
    const auto *bytes = static_cast<const uint8_t *>(buf);
    // Input waiting is taken in first: it may hold a FLOWCONTROL-SUSPEND.
    // No more than inputCap bytes of it, and none once the buffer is full:
    // a server that never stops sending cannot hold the write up.
    const size_t before = d->taken;
    while (d->taken - before < inputCap && d->pump(0) == 1) {
    }
    if (d->suspended)
        d->pumpUntil([this] { return !d->suspended; }, Clock::now() + std::chrono::milliseconds(writeStallMs),
                     nullptr);
    if (d->suspended)
        return -1;
    std::vector<uint8_t> out;
    telnet::appendData(out, bytes, len);
    const size_t sent = d->sendAll(out.data(), out.size());
    if (sent == out.size())
        return static_cast<int>(len);
    // The data bytes whose encoding went out whole.
    size_t encoded = 0;
    unsigned count = 0;
    while (count < len) {
        const size_t size = bytes[count] == telnet::IAC ? 2 : 1;
        if (encoded + size > sent)
            break;
        encoded += size;
        ++count;
    }
    return count > 0 ? static_cast<int>(count) : -1;
}

bool SIoRfc2217::flushInput(int ms)
{
    if (d->socket.valid() && !d->ended) {
        d->answered[cp::PurgeData] = false;
        std::vector<uint8_t> out;
        telnet::appendComPort(out, cp::PurgeData, {cp::PurgeReceive});
        if (d->send(out))
            d->pumpUntil([this] { return d->answered[cp::PurgeData]; },
                         Clock::now() + std::chrono::milliseconds(answerTimeoutMs), this, true);
    }
    d->input.clear();
    d->inputPos = 0;
    return SerialIo::flushInput(ms);
}

const char *SIoRfc2217::name()
{
    return d->socket.valid() ? d->name.c_str() : nullptr;
}

// Readable means that decoded data is waiting, not merely bytes on the socket. A time of 0 or less
// only looks.
int SIoRfc2217::waitReadable(int ms)
{
    if (d->buffered() > 0)
        return 1;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
    // pump() may return 1 for commands alone, so the loop goes on with the time that is left until
    // data comes.
    for (;;) {
        const int r = d->pump(msLeft(deadline));
        if (d->buffered() > 0)
            return 1;
        if (r < 0)
            return -1;
        if (Clock::now() >= deadline)
            return 0;
    }
}
