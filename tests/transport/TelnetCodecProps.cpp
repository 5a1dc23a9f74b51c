// Properties of the Telnet codec: whatever is encoded comes out of the
// decoder as it went in, however the stream is cut into pieces; and any
// stream at all decodes the same in pieces as in one.
#include "TelnetCodec.h"

#include <algorithm>
#include <iomanip>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;
using telnet::Event;

// One thing a sender puts on the stream.
struct Item {
    // The order is relied on twice: showValue uses the value as an index into its names, and
    // genItem draws it as a number from 0 to 3.
    enum Kind { Data, Option, Subnegotiation, Command };
    Kind kind = Data;
    uint8_t verb = 0;   // Option: WILL..DONT; Command: any other non-IAC, non-SB byte
    uint8_t option = 0;
    Bytes bytes;        // Data, or the subnegotiation's payload
};

// RapidCheck finds this by argument-dependent lookup and uses it to print the items of a failing
// case.
void showValue(const Item &item, std::ostream &os)
{
    const char *names[] = {"data", "option", "subnegotiation", "command"};
    os << names[item.kind] << " verb " << int(item.verb) << " option " << int(item.option) << " [";
    for (uint8_t b : item.bytes)
        os << ' ' << std::hex << std::setw(2) << std::setfill('0') << int(b) << std::dec;
    os << " ]";
}

// Bytes weighted to what the codec treats apart: IAC, the verbs, SB, SE,
// CR, LF and NUL; then any.
rc::Gen<uint8_t> genByte()
{
    using namespace rc;
    // The weights 2 and 3 give the special bytes two draws in five, far more than an even spread
    // over 256 values would.
    return gen::weightedOneOf<uint8_t>({
        {2, gen::elementOf(Bytes{telnet::IAC, telnet::SB, telnet::SE, telnet::WILL, telnet::WONT, telnet::DO,
                                 telnet::DONT, 241, 249, '\r', '\n', 0})},
        {3, gen::resize(100, gen::arbitrary<uint8_t>())},
    });
}

rc::Gen<Item> genItem()
{
    using namespace rc;
    return gen::exec([] {
        Item item;
        // The upper bound is exclusive, giving 0 to 3. The fixed size keeps all four kinds in play
        // even in early cases, where RapidCheck's size is small and would narrow the range.
        item.kind = static_cast<Item::Kind>(*gen::resize(100, gen::inRange(0, 4)));
        switch (item.kind) {
        case Item::Data:
            item.bytes = *gen::nonEmpty(gen::container<Bytes>(genByte()));
            break;
        case Item::Option:
            item.verb = *gen::elementOf(Bytes{telnet::WILL, telnet::WONT, telnet::DO, telnet::DONT});
            item.option = *genByte();
            break;
        // One payload in five has a drawn length of 250 to 299 bytes; the others grow with the
        // size of the case.
        case Item::Subnegotiation:
            item.option = *genByte();
            // Up to and past the longest payload the decoder keeps.
            item.bytes = *gen::weightedOneOf<Bytes>({
                {4, gen::container<Bytes>(genByte())},
                {1, gen::container<Bytes>(*gen::inRange<size_t>(250, 300), genByte())},
            });
            break;
        case Item::Command:
            // The excluded bytes mean something else after IAC: a second IAC is a data byte, SB
            // opens a subnegotiation, and WILL to DONT take an option byte. Sent as commands they
            // would not come back as commands.
            item.verb = *gen::suchThat(genByte(), [](uint8_t v) {
                return v != telnet::IAC && v != telnet::SB && (v < telnet::WILL || v > telnet::DONT);
            });
            break;
        }
        return item;
    });
}

Bytes encode(const std::vector<Item> &items)
{
    Bytes out;
    for (const Item &item : items) {
        switch (item.kind) {
        case Item::Data:
            telnet::appendData(out, item.bytes.data(), item.bytes.size());
            break;
        case Item::Option:
            telnet::appendOption(out, item.verb, item.option);
            break;
        case Item::Subnegotiation:
            telnet::appendSubnegotiation(out, item.option, item.bytes.data(), item.bytes.size());
            break;
        case Item::Command:
            // Written by hand as the two bytes IAC and verb; the other kinds go through the
            // codec's own append functions.
            out.insert(out.end(), {telnet::IAC, item.verb});
            break;
        }
    }
    return out;
}

struct Decoded {
    Bytes data;
    std::vector<Event> events;
};

bool sameEvents(const std::vector<Event> &a, const std::vector<Event> &b)
{
    // With both ends given, std::equal also returns false when the lengths differ.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Event &x, const Event &y) {
        return x.kind == y.kind && x.verb == y.verb && x.option == y.option && x.payload == y.payload;
    });
}

// Feeds stream to one decoder in the pieces that the cut points make.
Decoded decode(const Bytes &stream, std::vector<size_t> cuts)
{
    // Brings any number into 0 to stream.size(). With 10 bytes a cut of 25 becomes 25 % 11 = 3;
    // with an empty stream the divisor is 1 and each cut becomes 0.
    for (size_t &c : cuts)
        c %= stream.size() + 1;
    // Both ends are added so that the pieces cover the whole stream: the cut at 3 gives feeds of 3
    // and 7 bytes, and no cuts at all give a single feed. Equal cuts give empty feeds, which must
    // change nothing.
    cuts.push_back(0);
    cuts.push_back(stream.size());
    std::sort(cuts.begin(), cuts.end());
    // One decoder takes all the pieces, since it has to remember an unfinished sequence from one
    // feed to the next.
    telnet::Decoder decoder;
    Decoded out;
    for (size_t i = 1; i < cuts.size(); ++i)
        decoder.feed(stream.data() + cuts[i - 1], cuts[i] - cuts[i - 1], out.data, out.events);
    return out;
}

rc::Gen<std::vector<size_t>> genCuts()
{
    using namespace rc;
    // The stream's length is not known here, so the numbers are drawn from a wide range and
    // decode() reduces them.
    return gen::container<std::vector<size_t>>(gen::resize(100, gen::inRange<size_t>(0, 1u << 20)));
}

} // namespace

RC_GTEST_PROP(TelnetCodecProperty, WhatIsEncodedIsDecodedInAnyPieces, ())
{
    const auto items = *rc::gen::container<std::vector<Item>>(genItem());
    const std::vector<size_t> cuts = *genCuts();
    const Bytes stream = encode(items);

    Bytes data;
    std::vector<Event> events;
    for (const Item &item : items) {
        Event e;
        switch (item.kind) {
        case Item::Data:
            // Data carries no event: neighbouring data items run together on the stream, so the
            // expected data is one string, and the continue skips the push below.
            data.insert(data.end(), item.bytes.begin(), item.bytes.end());
            continue;
        case Item::Option:
            e.kind = Event::Option;
            e.verb = item.verb;
            e.option = item.option;
            break;
        case Item::Subnegotiation:
            e.kind = Event::Subnegotiation;
            e.option = item.option;
            // A payload longer than maxPayload is expected to arrive cut to its first maxPayload
            // bytes, still as one event.
            e.payload.assign(item.bytes.begin(),
                             item.bytes.begin()
                                 + static_cast<std::ptrdiff_t>(std::min(item.bytes.size(), telnet::Decoder::maxPayload)));
            break;
        case Item::Command:
            e.kind = Event::Command;
            e.verb = item.verb;
            break;
        }
        events.push_back(std::move(e));
    }

    const Decoded got = decode(stream, cuts);
    RC_ASSERT(got.data == data);
    // Data and events are compared separately, so their order relative to each other is not
    // checked.
    RC_ASSERT(sameEvents(got.events, events));
}

RC_GTEST_PROP(TelnetCodecProperty, AnyStreamDecodesTheSameInPiecesAsWhole, ())
{
    // Raw bytes instead of encoded items, so sequences may be malformed or end halfway. There is
    // no expected result, only agreement between ways of cutting.
    const Bytes stream = *rc::gen::container<Bytes>(genByte());
    const std::vector<size_t> cuts = *genCuts();
    // Without cuts decode() feeds the stream in one call, which is the reference for the other
    // two.
    const Decoded whole = decode(stream, {});
    const Decoded pieces = decode(stream, cuts);
    RC_ASSERT(pieces.data == whole.data);
    RC_ASSERT(sameEvents(pieces.events, whole.events));
    // One byte at a time as well.
    std::vector<size_t> everyByte(stream.size());
    // Cuts at 0 to size - 1, with the two ends decode() adds, make one empty feed and then a feed
    // for each byte.
    for (size_t i = 0; i < everyByte.size(); ++i)
        everyByte[i] = i;
    const Decoded bytewise = decode(stream, everyByte);
    RC_ASSERT(bytewise.data == whole.data);
    RC_ASSERT(sameEvents(bytewise.events, whole.events));
}
