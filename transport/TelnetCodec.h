// The byte level of a Telnet connection (RFC 854, 855, 856, 858) carrying
// the COM-PORT-OPTION of RFC 2217: data with IAC (0xFF) doubled, option
// negotiation and subnegotiations. No sockets here: the encoder appends to a
// byte vector, the decoder takes received bytes in pieces of any size and
// splits them into data and Telnet commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace telnet {

// Commands (RFC 854).
constexpr uint8_t IAC = 255;
constexpr uint8_t DONT = 254;
constexpr uint8_t DO = 253;
constexpr uint8_t WONT = 252;
constexpr uint8_t WILL = 251;
constexpr uint8_t SB = 250;
constexpr uint8_t SE = 240;

// Options.
constexpr uint8_t OptBinary = 0;           // RFC 856
constexpr uint8_t OptEcho = 1;             // RFC 857
constexpr uint8_t OptSuppressGoAhead = 3;  // RFC 858
constexpr uint8_t OptComPort = 44;         // RFC 2217

// COM-PORT-OPTION commands as the client sends them; the server answers with
// the same command plus ServerOffset.
namespace comport {
constexpr uint8_t Signature = 0;
constexpr uint8_t SetBaudRate = 1;
constexpr uint8_t SetDataSize = 2;
constexpr uint8_t SetParity = 3;
constexpr uint8_t SetStopSize = 4;
constexpr uint8_t SetControl = 5;
constexpr uint8_t NotifyLineState = 6;
constexpr uint8_t NotifyModemState = 7;
constexpr uint8_t FlowControlSuspend = 8;
constexpr uint8_t FlowControlResume = 9;
constexpr uint8_t SetLineStateMask = 10;
constexpr uint8_t SetModemStateMask = 11;
constexpr uint8_t PurgeData = 12;
constexpr uint8_t ServerOffset = 100;

// SET-PARITY values.
constexpr uint8_t ParityNone = 1;
constexpr uint8_t ParityOdd = 2;
constexpr uint8_t ParityEven = 3;
constexpr uint8_t ParityMark = 4;
constexpr uint8_t ParitySpace = 5;
// SET-STOPSIZE values.
constexpr uint8_t StopOne = 1;
constexpr uint8_t StopTwo = 2;
constexpr uint8_t StopOneAndHalf = 3;
// SET-CONTROL: no flow control in either direction.
constexpr uint8_t ControlNoFlowControl = 1;
// PURGE-DATA: the access server's receive buffer (data from the serial
// device not yet sent to the client), its transmit buffer, both.
constexpr uint8_t PurgeReceive = 1;
constexpr uint8_t PurgeTransmit = 2;
constexpr uint8_t PurgeBoth = 3;
} // namespace comport

// Appends data with every IAC doubled.
void appendData(std::vector<uint8_t> &out, const uint8_t *data, size_t length);
// Appends IAC verb option (verb is WILL, WONT, DO or DONT).
void appendOption(std::vector<uint8_t> &out, uint8_t verb, uint8_t option);
// Appends IAC SB option payload IAC SE, IAC in the payload doubled.
void appendSubnegotiation(std::vector<uint8_t> &out, uint8_t option, const uint8_t *payload, size_t length);
// A COM-PORT-OPTION subnegotiation: command, then value (a baud rate is four
// bytes in network order, the other settings one byte).
void appendComPort(std::vector<uint8_t> &out, uint8_t command, const std::vector<uint8_t> &value);

// What the decoder found besides data.
struct Event {
    enum Kind {
        Option,          // IAC WILL/WONT/DO/DONT option: verb and option
        Subnegotiation,  // IAC SB option ... IAC SE: option and payload (IAC undoubled)
        Command,         // any other IAC command (NOP, GA, AYT, ...): verb
    };
    Kind kind = Command;
    uint8_t verb = 0;
    uint8_t option = 0;
    std::vector<uint8_t> payload;
};

// Splits a received byte stream into data and events. State is kept between
// calls, so a command may be cut anywhere between two pieces.
class Decoder {
public:
    // Decodes length bytes: data bytes are appended to data, events to
    // events, each in the order it arrived.
    void feed(const uint8_t *bytes, size_t length, std::vector<uint8_t> &data, std::vector<Event> &events);

    // Longest subnegotiation payload kept; the rest of a longer one is dropped.
    static constexpr size_t maxPayload = 256;

private:
    enum class State { Data, Iac, Verb, Sb, SbOption, SbIac };
    State state_ = State::Data;
    uint8_t verb_ = 0;
    Event sub_;
};

} // namespace telnet
