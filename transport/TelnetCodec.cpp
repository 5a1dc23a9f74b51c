/*
 * Turns data and commands into Telnet bytes and back. The encoders build on one another: a COM
 * port command becomes a payload, which is framed as a subnegotiation and passes through
 * appendData for the IAC doubling. In the other direction, Decoder::feed runs a state machine over
 * one byte at a time, keeping its state, the pending verb and the half-built subnegotiation in
 * members between calls.
 */
#include "TelnetCodec.h"

namespace telnet {

void appendData(std::vector<uint8_t> &out, const uint8_t *data, size_t length)
{
    // Room for one doubled IAC in 64 bytes plus a few more: 640 bytes reserve 640 + 10 + 4. Data
    // with more IACs still fits, since push_back grows the vector.
    out.reserve(out.size() + length + length / 64 + 4);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(data[i]);
        if (data[i] == IAC)
            out.push_back(IAC);
    }
}

void appendOption(std::vector<uint8_t> &out, uint8_t verb, uint8_t option)
{
    out.insert(out.end(), {IAC, verb, option});
}

void appendSubnegotiation(std::vector<uint8_t> &out, uint8_t option, const uint8_t *payload, size_t length)
{
    out.insert(out.end(), {IAC, SB, option});
    appendData(out, payload, length);
    out.insert(out.end(), {IAC, SE});
}

void appendComPort(std::vector<uint8_t> &out, uint8_t command, const std::vector<uint8_t> &value)
{
    std::vector<uint8_t> payload;
    payload.reserve(value.size() + 1);
    payload.push_back(command);
    payload.insert(payload.end(), value.begin(), value.end());
    appendSubnegotiation(out, OptComPort, payload.data(), payload.size());
}

void Decoder::feed(const uint8_t *bytes, size_t length, std::vector<uint8_t> &data, std::vector<Event> &events)
{
    auto emit = [&events](Event event) { events.push_back(std::move(event)); };
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = bytes[i];
        switch (state_) {
        case State::Data:
            if (c == IAC)
                state_ = State::Iac;
            else
                data.push_back(c);
            break;
        case State::Iac:
            if (c == IAC) {
                data.push_back(IAC);
                state_ = State::Data;
            } else if (c == WILL || c == WONT || c == DO || c == DONT) {
                verb_ = c;
                state_ = State::Verb;
            } else if (c == SB) {
                state_ = State::SbOption;
            } else {
                Event event;
                event.kind = Event::Command;
                event.verb = c;
                emit(std::move(event));
                state_ = State::Data;
            }
            break;
        case State::Verb: {
            Event event;
            event.kind = Event::Option;
            event.verb = verb_;
            event.option = c;
            emit(std::move(event));
            state_ = State::Data;
            break;
        }
        case State::SbOption:
            // A fresh Event, so that no payload bytes of an earlier subnegotiation are carried
            // over.
            sub_ = Event();
            sub_.kind = Event::Subnegotiation;
            sub_.option = c;
            state_ = State::Sb;
            break;
        case State::Sb:
            if (c == IAC)
                state_ = State::SbIac;
            else if (sub_.payload.size() < maxPayload)
                sub_.payload.push_back(c);
            break;
        case State::SbIac:
            if (c == IAC) {
                // Past the limit the byte is dropped, but the state still returns to Sb, so the
                // end of the subnegotiation is found.
                if (sub_.payload.size() < maxPayload)
                    sub_.payload.push_back(IAC);
                state_ = State::Sb;
            } else {
                // IAC SE ends it; any other command ends it too (a peer that
                // forgot SE), and is then taken as the command it is.
                emit(std::move(sub_));
                sub_ = Event();
                state_ = State::Data;
                if (c != SE) {
                    state_ = State::Iac;
                    // Makes the loop read c again, now in state Iac: after IAC SB 44 1, the bytes
                    // IAC WILL 0 end the subnegotiation and then give an option event. At i = 0
                    // the unsigned index wraps, and ++i brings it back to 0.
                    --i;
                }
            }
            break;
        }
    }
}

} // namespace telnet
