/*
 * Plays the device end of a serial line that carries both console text and binary frames. Bytes
 * enter at receive, feedByte sorts them by the first byte of a line or frame, and handleLine or
 * handleFrame acts once one is complete. Console commands pick and erase the pattern position that
 * later picture blocks are stored under, so an erase has to come, and end, before its picture.
 * Replies leave through output, which applies the configured faults and delays. The host must call
 * tick regularly, because the end of an erase, delayed replies and stale partial frames depend on
 * it. When a transfer ends, its data and the register state go to the dump directory, if there is
 * one.
 */
#include "GeneratorSim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PngWriter.h"
#include "SimLog.h"

namespace sim {

namespace {

// A partial frame whose next byte has not come within this time is dropped.
constexpr uint64_t frameGapMs = 200;
// Longest frame body (identity, command, payload, checksum) the generator takes.
constexpr size_t maxBody = 5 + 1024;
// Counts the characters kept of a console line; the 257th sets lineOverflow_, and the whole line
// is then ignored instead of being run cut short.
constexpr size_t maxLine = 256;

// The one-byte registers.
constexpr uint16_t byteRegisters[] = {0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
                                      0x6A, 0x6B, 0x6D, 0x6E, 0x6F, 0x70, 0xAB};

// 1920 x 1080 x 3 is 6220800 bytes, exactly 24300 blocks of 256, so a full picture uses block
// indexes 0 to 24299 and fits the 16-bit index.
constexpr size_t fullPictureBytes = 1920 * 1080 * 3;
constexpr uint32_t previewBlocks = 192;  // 192 x 128 pixels of 2 bytes

// Takes plain decimal digits from 0 to 65535, the range of a 16-bit block index, and leaves out
// untouched on failure.
bool parseCount(const char *text, long &out)
{
    // strtol would skip leading blanks and take a sign, so the first character must be a digit;
    // this also turns away an empty string.
    if (*text < '0' || *text > '9')
        return false;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    // Trailing text such as the x in "12x" fails here, and so does a number too big for long,
    // since strtol then returns LONG_MAX.
    if (*end != '\0' || v < 0 || v > 65535)
        return false;
    out = v;
    return true;
}

// Keeps console input readable in the log: bytes outside printable ASCII become escapes, a tab for
// instance \x09. The loop variable is unsigned so that bytes from 0x80 up stay positive and give
// two hex digits.
std::string printable(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c <= 0x7e) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// Writes bytes as two-digit hex with single spaces between, so 5 and 10 give "05 0a"; no bytes
// give an empty string.
std::string hexBytes(const uint8_t *data, size_t len)
{
    std::string out;
    char hex[4];
    for (size_t i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof hex, i ? " %02x" : "%02x", data[i]);
        out += hex;
    }
    return out;
}

// Used in log lines, replies and dump file names alike. Position 3 becomes "03", and a negative
// position, meaning that none was chosen yet, becomes "none".
std::string positionName(int position)
{
    if (position < 0)
        return "none";
    char text[16];
    std::snprintf(text, sizeof text, "%02d", position);
    return text;
}

} // namespace

// Sets one fault per call and keeps those set before, so several can be combined. The number given
// to compare is the length of the prefix including its equals sign, and the same number skips to
// the count: "stop-at-block=7" sets stopAtBlock to 7. Returns false for an unknown name or a bad
// count.
bool parseGeneratorFault(const std::string &value, GeneratorOptions &options)
{
    if (value == "silent")
        options.silent = true;
    else if (value == "bad-checksum")
        options.badChecksum = true;
    else if (value == "wrong-identity")
        options.wrongIdentity = true;
    else if (value.compare(0, 14, "stop-at-block=") == 0)
        return parseCount(value.c_str() + 14, options.stopAtBlock);
    else if (value.compare(0, 16, "hangup-at-block=") == 0)
        return parseCount(value.c_str() + 16, options.hangupAtBlock);
    else if (value.compare(0, 13, "slow-preview=") == 0) {
        long ms = -1;
        if (!parseCount(value.c_str() + 13, ms))
            return false;
        options.slowPreviewMs = static_cast<uint64_t>(ms);
    }
    else
        return false;
    return true;
}

GeneratorSim::GeneratorSim(const GeneratorOptions &options) : options_(options)
{
    // The keys entered here decide which commands are one-byte registers, as handleRead and
    // handleWrite look in registers_ before anything else. 0x6C, 0x7C and 0xA2 are left out
    // because they carry longer values with handling of their own; adding them here would bypass
    // it.
    for (uint16_t r : byteRegisters)
        registers_[r] = 0;
    registers_[0x62] = 0x05;
}

void GeneratorSim::reset()
{
    // A restart loses what was on its way in and out; the stored registers,
    // pictures and previews stay.
    input_ = Input::LineStart;
    line_.clear();
    lineOverflow_ = false;
    frame_.clear();
    late_.clear();
    debug_ = false;
    erasing_ = false;
    eraseAnswerDue_ = false;
    leaving_ = false;
    // There is no host clock here, so the flag makes the next keepTime call work out when the
    // start-up time ends.
    starting_ = true;
}

bool GeneratorSim::acceptsLine(const struct termios &settings) const
{
    // The generator runs at 115200 baud, 8 data bits, no parity, one stop
    // bit. A pseudo-terminal always reports 8 data bits and parity off,
    // whatever the client asked for, so in practice only the speed and the
    // stop bits tell a wrong setting here.
    speed_t out = cfgetospeed(&settings);
    speed_t in = cfgetispeed(&settings);
    // An input speed of B0 means "same as the output speed" in termios, so it counts as a match.
    return out == B115200 && (in == B115200 || in == B0) &&
           (settings.c_cflag & CSIZE) == CS8 && !(settings.c_cflag & CSTOPB);
}

// Brings the time-driven state up to date and tells whether the firmware is up. Both receive and
// tick call it, so an erase that has run out is noticed before new bytes are handled, even if no
// tick came in between.
bool GeneratorSim::keepTime(SimHost &host)
{
    const uint64_t now = host.nowMs();
    if (starting_) {
        starting_ = false;
        // With appStartMs at 0 this is the current time, so the check at the end succeeds in the
        // same call and no input is lost.
        upAtMs_ = now + options_.appStartMs;
        if (options_.appStartMs)
            logLine("the firmware is coming up: input dropped for %llu ms",
                    static_cast<unsigned long long>(options_.appStartMs));
    }
    if (erasing_ && now >= eraseDoneAt_) {
        erasing_ = false;
        logLine("pattern position %s erased", positionName(position_).c_str());
        // However many "cnd 12" lines came during the erase, they share this one flag and get a
        // single reply.
        if (eraseAnswerDue_) {
            eraseAnswerDue_ = false;
            sendText("cnd 12 done\r\n", host);
        }
    }
    return now >= upAtMs_;
}

void GeneratorSim::receive(const uint8_t *data, size_t len, SimHost &host)
{
    if (!keepTime(host))
        return;  // still coming up: the bytes are lost
    hungUp_ = false; // these came over a line that is there again
    // Handling a byte can hang up or leave for the bootloader; the rest of the chunk is then
    // dropped, as it would have gone to a device no longer listening.
    for (size_t i = 0; i < len && !hungUp_ && !leaving_; ++i)
        feedByte(data[i], host);
}

// A state machine over single bytes, so a line or frame may be split across receive calls in any
// way, and one chunk may hold several.
void GeneratorSim::feedByte(uint8_t c, SimHost &host)
{
    lastByteMs_ = host.nowMs();
    switch (input_) {
    case Input::LineStart:
        // 0xAA starts a frame only here, between lines; inside a console line it is taken as text.
        // Line ends are skipped in this state, which swallows the LF of a CR LF pair.
        if (c == 0xAA) {
            frame_.assign(1, c);
            input_ = Input::Frame;
        } else if (c != '\r' && c != '\n') {
            line_.assign(1, static_cast<char>(c));
            lineOverflow_ = false;
            input_ = Input::Console;
        }
        break;
    case Input::Console:
        if (c == '\r' || c == '\n') {
            input_ = Input::LineStart;
            handleLine(line_, host);
            line_.clear();
        } else if (line_.size() < maxLine) {
            line_ += static_cast<char>(c);
        } else {
            lineOverflow_ = true;
        }
        break;
    case Input::Frame:
        frame_.push_back(c);
        // Five bytes make the header: start byte, sequence, and body length, low byte first. A
        // body needs at least 5 bytes: two of identity, two of command and the checksum. Checking
        // now keeps a garbled length from making the parser wait for up to 65535 bytes; what
        // follows a dropped header is read as a fresh line or frame.
        if (frame_.size() == 5) {
            size_t body = frame_[3] | frame_[4] << 8;
            if (body < 5 || body > maxBody) {
                logLine("frame with a body of %zu bytes dropped", body);
                frame_.clear();
                input_ = Input::LineStart;
            }
        } else if (frame_.size() > 5 && frame_.size() == 5u + (frame_[3] | frame_[4] << 8)) {
            // A block write has 260 payload bytes, so its body is 265, sent as 09 01, and the
            // frame is complete at 270 bytes. The buffer is cleared only after handleFrame, which
            // reads the payload in place.
            input_ = Input::LineStart;
            handleFrame(host);
            frame_.clear();
        }
        break;
    }
}

void GeneratorSim::tick(SimHost &host)
{
    uint64_t now = host.nowMs();
    // Without this, a frame cut off midway would swallow the start of the next one. The gap runs
    // from the latest byte, not from the start of the frame, so a slow but steady sender is not
    // cut off.
    if (input_ == Input::Frame && now - lastByteMs_ > frameGapMs) {
        logLine("incomplete frame of %zu bytes dropped", frame_.size());
        frame_.clear();
        input_ = Input::LineStart;
    }
    keepTime(host);
    flushLate(host);
}

void GeneratorSim::finish(SimHost &host)
{
    writeState(host);
}

// ---------------------------------------------------------------- console

void GeneratorSim::handleLine(const std::string &raw, SimHost &host)
{
    if (lineOverflow_) {
        logLine("console line longer than %zu characters ignored", maxLine);
        lineOverflow_ = false;
        return;
    }
    std::string line = raw;
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    if (line.empty())
        return;
    logLine("console: %s", printable(line).c_str());
    // Checked after logging, so the log still shows what a silenced generator was sent.
    if (stopped_)
        return;

    int position = 0, used = 0;
    if (line == "DBG 1" || line == "DBG 0") {
        debug_ = line[4] == '1';
        // Console replies are plain text ending in CR LF, with no frame around them, and pass
        // through the same faults and delays as frame answers.
        sendText(debug_ ? "debug on\r\n" : "debug off\r\n", host);
    } else if (std::sscanf(line.c_str(), "fpw 7c %d%n", &position, &used) == 1 &&
               size_t(used) == line.size() && position >= 0 && position <= 99) {
        position_ = position;
        erasing_ = true;
        eraseDoneAt_ = host.nowMs() + options_.eraseMs;
        // The old picture is gone as soon as the erase begins, not when it ends, and the block
        // statistics start afresh with it.
        pictures_.erase(position_);
        picture_ = Transfer();
        logLine("erasing pattern position %s (%llu ms)", positionName(position_).c_str(),
                static_cast<unsigned long long>(options_.eraseMs));
        sendText("erasing pattern " + positionName(position_) + "\r\n", host);
    } else if (line == "cnd 12") {
        if (erasing_)
            eraseAnswerDue_ = true;  // answered once the erase is over (tick)
        else
            sendText("cnd 12 done\r\n", host);
    } else if (line == "ISP 32 1") {
        logLine("restarting into the system bootloader");
        // Set before the host is told, so that receive takes no more bytes until reset clears it.
        leaving_ = true;
        host.enterBootloader();
    } else {
        sendText("unknown command\r\n", host);
    }
}

void GeneratorSim::sendText(const std::string &text, SimHost &host)
{
    output(std::vector<uint8_t>(text.begin(), text.end()), host);
}

// The one way out for new replies. Bytes dropped here are gone for good; they are not kept until
// the line is back.
void GeneratorSim::output(const std::vector<uint8_t> &bytes, SimHost &host)
{
    if (options_.silent || stopped_ || hungUp_)
        return;
    // The two delays add up: with lateMs 50 and slowPreviewMs 300, a preview block is answered
    // after 350 ms and other replies after 50.
    const uint64_t lateMs = options_.lateMs + (answeringPreview_ ? options_.slowPreviewMs : 0);
    if (lateMs) {
        late_.emplace_back(host.nowMs() + lateMs, bytes);
        return;
    }
    host.send(bytes.data(), bytes.size());
}

void GeneratorSim::flushLate(SimHost &host)
{
    uint64_t now = host.nowMs();
    size_t due = 0;
    // Stops at the first entry not yet due, so a queued reply cannot overtake an older one that
    // has a longer delay.
    while (due < late_.size() && late_[due].first <= now) {
        host.send(late_[due].second.data(), late_[due].second.size());
        ++due;
    }
    late_.erase(late_.begin(), late_.begin() + static_cast<long>(due));
}

// ----------------------------------------------------------------- frames

void GeneratorSim::handleFrame(SimHost &host)
{
    const std::vector<uint8_t> &f = frame_;
    // The checksum byte is chosen so that the whole frame, start byte included, adds up to 0
    // modulo 256. The fixed offsets below hold because feedByte passes on only frames of 10 bytes
    // or more.
    uint8_t sum = 0;
    for (uint8_t b : f)
        sum = static_cast<uint8_t>(sum + b);
    uint16_t sequence = static_cast<uint16_t>(f[1] | f[2] << 8);
    uint16_t command = static_cast<uint16_t>(f[7] | f[8] << 8);
    if (sum != 0) {
        logLine("frame for command 0x%04x with a bad checksum dropped", command);
        return;
    }
    if (options_.verbose)
        logLine("frame: command 0x%04x, %zu payload bytes", command, f.size() - 10);
    if (stopped_)
        return;

    const uint8_t *payload = f.data() + 9;
    // The 10 bytes that are not payload are the 5 of the header, 2 of identity, 2 of command and
    // the checksum.
    size_t len = f.size() - 10;
    std::vector<uint8_t> content{static_cast<uint8_t>(command), static_cast<uint8_t>(command >> 8)};
    pendingFinish_ = Finish::None;
    // The top bit marks a read. Its answer repeats the command and adds the value: reading
    // register 0x62 at 0x05 gives the content 62 80 05. A write answer puts FF FF before the
    // command instead. When a handler returns false, no answer goes out at all, and the client has
    // to time out.
    if (command & 0x8000) {
        std::vector<uint8_t> value;
        if (!handleRead(command, payload, len, value))
            return;
        content.insert(content.end(), value.begin(), value.end());
    } else {
        std::vector<uint8_t> extra;
        if (!handleWrite(command, payload, len, host, extra))
            return;
        content.insert(content.begin(), {0xFF, 0xFF});
        content.insert(content.end(), extra.begin(), extra.end());
    }
    answerFrame(sequence, f[5], f[6], content, host);
    // Cleared as soon as the answer has been passed on, or the preview delay would also slow later
    // replies.
    answeringPreview_ = false;

    // Dumps are written once the answer is on its way.
    if (pendingFinish_ == Finish::Picture)
        finishPicture(host);
    else if (pendingFinish_ == Finish::Preview)
        finishPreview(host);
    pendingFinish_ = Finish::None;
}

// Builds the answer with the request's sequence and identity, so the client can match the two. The
// three content bytes 62 80 05 give a body length of 6.
void GeneratorSim::answerFrame(uint16_t sequence, uint8_t id0, uint8_t id1,
                               const std::vector<uint8_t> &content, SimHost &host)
{
    if (options_.wrongIdentity)
        id0 ^= 0x01;
    size_t body = content.size() + 3;  // identity, content, checksum
    std::vector<uint8_t> out{0xAB,
                             static_cast<uint8_t>(sequence),
                             static_cast<uint8_t>(sequence >> 8),
                             static_cast<uint8_t>(body),
                             static_cast<uint8_t>(body >> 8),
                             id0,
                             id1};
    out.insert(out.end(), content.begin(), content.end());
    uint8_t sum = 0;
    for (uint8_t b : out)
        sum = static_cast<uint8_t>(sum + b);
    // The negated sum brings the total to 0 modulo 256: a sum of 0x30 needs 0xD0. The bad-checksum
    // fault adds one, so the total becomes 1.
    uint8_t check = static_cast<uint8_t>(-sum);
    if (options_.badChecksum)
        check = static_cast<uint8_t>(check + 1);
    out.push_back(check);
    // Counts answers built, including those that output then drops because of the silent fault.
    ++framesAnswered_;
    output(out, host);
}

// Fills value for a read and always returns true: an unknown command or item still gets an answer,
// only with no value in it.
bool GeneratorSim::handleRead(uint16_t command, const uint8_t *payload, size_t len,
                              std::vector<uint8_t> &value)
{
    uint16_t code = command & 0x7FFF;
    // A read without payload counts as selector 0.
    uint8_t selector = len ? payload[0] : 0;
    auto reg = registers_.find(code);
    if (reg != registers_.end()) {
        value.push_back(reg->second);
    } else if (code == 0xA2) {
        auto e = a2_.find(selector);
        if (e == a2_.end()) {
            value = {0, 0, 0, 0};
        } else {
            const A2Entry &a = e->second;
            uint8_t n = static_cast<uint8_t>(a.data.size());
            // The inner checksum covers both parameters, the length and the data, but not the
            // selector. Parameters 1 and 2 with the single data byte 3 sum to 7, so the value is
            // 01 02 01 F9 03. The length fits one byte because handleWrite accepts at most 255
            // data bytes.
            uint8_t sum = static_cast<uint8_t>(a.param1 + a.param2 + n);
            for (uint8_t b : a.data)
                sum = static_cast<uint8_t>(sum + b);
            value = {a.param1, a.param2, n, static_cast<uint8_t>(-sum)};
            value.insert(value.end(), a.data.begin(), a.data.end());
        }
    } else if (code == 0x7858) {
        // Device information, big-endian, as wide as each item needs.
        switch (selector) {
        case 0x01: value = {0x01, 0x02, 0x00, 0x03}; break;  // firmware version 1.2.0.3
        case 0x10: value = {0x07, 0x80}; break;              // picture width 1920
        case 0x11: value = {0x04, 0x38}; break;              // picture height 1080
        case 0x30: value = {10}; break;                      // pattern positions
        default: break;                                      // nothing known: empty
        }
    } else {
        logLine("read of unknown command 0x%04x answered with no value", command);
    }
    return true;
}

// Returns true if the write is to be acknowledged. A wrong length or inner checksum returns false
// and changes nothing, while an unknown command is acknowledged.
bool GeneratorSim::handleWrite(uint16_t command, const uint8_t *payload, size_t len,
                               SimHost &host, std::vector<uint8_t> &extra)
{
    (void)extra;
    auto reg = registers_.find(command);
    if (reg != registers_.end()) {
        if (len != 1) {
            logLine("write of register 0x%02x with %zu bytes ignored", command, len);
            return false;
        }
        reg->second = payload[0];
        return true;
    }
    switch (command) {
    case 0x6C:
    case 0x7C: {
        size_t want = command == 0x6C ? 8 : 15;
        if (len != want) {
            logLine("command 0x%02x with %zu bytes (not %zu) ignored", command, len, want);
            return false;
        }
        (command == 0x6C ? reg6C_ : reg7C_).assign(payload, payload + len);
        return true;
    }
    case 0xA2: {
        // The payload is selector, two parameters, data length, inner checksum, then the data. The
        // test for 5 bytes comes first because payload[3] may be read only if it is there.
        if (len < 5 || len != 5u + payload[3]) {
            logLine("command 0xa2 with %zu bytes ignored", len);
            return false;
        }
        uint8_t sum = 0;
        // Starts at 1 to leave out the selector, matching the sum that handleRead builds.
        for (size_t i = 1; i < len; ++i)
            sum = static_cast<uint8_t>(sum + payload[i]);
        if (sum != 0) {
            logLine("command 0xa2 with a bad inner checksum ignored");
            return false;
        }
        A2Entry &a = a2_[payload[0]];
        a.param1 = payload[1];
        a.param2 = payload[2];
        a.data.assign(payload + 5, payload + len);
        return true;
    }
    case 0x7878:
        return handleBlock(payload, len, host);
    default:
        logLine("write of unknown command 0x%04x acknowledged", command);
        return true;
    }
}

// ----------------------------------------------------------------- blocks

void GeneratorSim::noteBlock(Transfer &t, uint16_t index, uint8_t flags)
{
    if (t.first < 0)
        t.first = index;
    else if (index != t.expected)
        t.inOrder = false;
    t.last = index;
    // Widened to long so that index 65535 expects 65536 instead of wrapping round to 0.
    t.expected = long(index) + 1;
    ++t.blocks;
    if (flags)
        t.flagged.emplace_back(index, flags);
}

// Gives the one-line summary used in both the log and transfers.log. Only blocks with nonzero
// flags are listed, as index:flags, so flags 2 on block 5 show as 5:02.
std::string GeneratorSim::describe(const Transfer &t)
{
    char text[160];
    std::snprintf(text, sizeof text, "first=%ld last=%ld blocks=%u order=%s flags=", t.first,
                  t.last, t.blocks, t.inOrder ? "yes" : "no");
    std::string out = text;
    for (size_t i = 0; i < t.flagged.size(); ++i) {
        std::snprintf(text, sizeof text, "%s%u:%02x", i ? "," : "", t.flagged[i].first,
                      t.flagged[i].second);
        out += text;
    }
    return out;
}

bool GeneratorSim::handleBlock(const uint8_t *payload, size_t len, SimHost &host)
{
    // 4 bytes of target, index and flags, then 256 bytes of data.
    if (len != 260) {
        logLine("block write with %zu bytes (not 260) ignored", len);
        return false;
    }
    uint8_t target = payload[0];
    uint16_t index = static_cast<uint16_t>(payload[1] | payload[2] << 8);
    uint8_t flags = payload[3];
    const uint8_t *data = payload + 4;

    // The faults are tested before anything is stored, so the block that triggers one leaves no
    // trace in the picture or its statistics.
    if (target == pictureTarget) {
        if (options_.hangupAtBlock == long(index) && !hangUpDone_) {
            logLine("hanging up at picture block %u", index);
            // Once: a generator whose cable is plugged in again (--link)
            // answers as before.
            hangUpDone_ = true;
            // Set before the host hangs up, so that output and the loop in receive already treat
            // the line as gone.
            hungUp_ = true;
            host.hangUp();
            return false;
        }
        if (options_.stopAtBlock == long(index)) {
            logLine("falling silent at picture block %u", index);
            stopped_ = true;
            return false;
        }
        if (erasing_) {
            // Busy erasing the position's flash: the block is not heard and
            // not answered, and the picture keeps a hole where it belonged.
            logLine("picture block %u lost: position %s is still being erased", index,
                    positionName(position_).c_str());
            return false;
        }
        // Block 0 starts a picture over, dropping the bytes and statistics of an earlier attempt
        // at this position.
        if (index == 0) {
            picture_ = Transfer();
            pictures_[position_].clear();
            if (position_ < 0)
                logLine("picture sent before any pattern position was erased");
        }
        std::vector<uint8_t> &picture = pictures_[position_];
        // Blocks are placed by index, not by arrival. If 0 is followed by 2, the picture grows to
        // 768 bytes and bytes 256 to 511 hold 0xFF until block 1 fills them. A lower index coming
        // later never shortens it.
        size_t end = (size_t(index) + 1) * 256;
        if (picture.size() < end)
            picture.resize(end, 0xFF);
        std::memcpy(picture.data() + end - 256, data, 256);
        noteBlock(picture_, index, flags);
        if (flags & lastFlag)
            pendingFinish_ = Finish::Picture;
    } else if (target == previewTarget) {
        // Tells output to add the preview delay to this block's answer.
        answeringPreview_ = true;
        // A preview starts over on a flag and not on index 0, because it may begin at any index.
        // Only the statistics are reset; previewBlocks_ keeps its contents.
        if (flags & firstFlag)
            preview_ = Transfer();
        std::array<uint8_t, 256> &block = previewBlocks_[index];
        std::memcpy(block.data(), data, 256);
        noteBlock(preview_, index, flags);
        if (flags & lastFlag)
            pendingFinish_ = Finish::Preview;
    } else {
        logLine("block %u for unknown target 0x%02x acknowledged", index, target);
    }
    return true;
}

// Runs after the block flagged as last, whether or not earlier ones are missing. Gaps show up in
// the summary and as 0xFF in the dump.
void GeneratorSim::finishPicture(SimHost &host)
{
    const std::vector<uint8_t> &picture = pictures_[position_];
    std::string name = positionName(position_);
    std::string summary = describe(picture_);
    appendTransferLog("picture position=" + name + " bytes=" + std::to_string(picture.size()) +
                          " " + summary,
                      host);
    const std::string &dir = host.dumpDir();
    if (!dir.empty()) {
        writeFile(dir + "/pattern-" + name + ".rgb", picture.data(), picture.size());
        // The PNG needs the bytes of a full frame, so a shorter picture gets only the raw dump.
        // The size follows from the highest index received and does not prove that no block is
        // missing.
        if (picture.size() >= fullPictureBytes)
            writePngRgb(dir + "/pattern-" + name + ".png", 1920, 1080, picture.data());
    }
    writeState(host);
    // Logged last: once this line is out, the dumps are complete.
    logLine("picture for pattern position %s received: %zu bytes, %s", name.c_str(),
            picture.size(), summary.c_str());
}

// Joins the blocks from the first to the last index of this transfer. An index not sent this time
// supplies what an earlier preview left there, or 0xFF if it was never received.
void GeneratorSim::finishPreview(SimHost &host)
{
    std::vector<uint8_t> bytes;
    // The long counter can pass 65535, so the loop also ends when the last block has the highest
    // 16-bit index.
    for (long i = preview_.first; i >= 0 && i <= preview_.last; ++i) {
        auto b = previewBlocks_.find(static_cast<uint16_t>(i));
        if (b == previewBlocks_.end())
            bytes.insert(bytes.end(), 256, 0xFF);
        else
            bytes.insert(bytes.end(), b->second.begin(), b->second.end());
    }
    std::string summary = describe(preview_);
    appendTransferLog("preview bytes=" + std::to_string(bytes.size()) + " " + summary, host);
    const std::string &dir = host.dumpDir();
    if (!dir.empty() && preview_.first >= 0) {
        std::string base = dir + "/preview-" + std::to_string(preview_.first);
        writeFile(base + ".rgb565", bytes.data(), bytes.size());
        // 192 blocks of 256 bytes are 49152, exactly 192 x 128 pixels of 2 bytes. Other sizes get
        // no PNG, since their dimensions are not known.
        if (bytes.size() == previewBlocks * 256)
            writePngRgb565(base + ".png", 192, 128, bytes.data());
    }
    writeState(host);
    logLine("preview received: %s", summary.c_str());
}

// Opens in append mode and closes after each line, so the file collects the transfers in order and
// a finished line can be read while the simulator runs on. A failure is logged and the transfer
// goes on.
void GeneratorSim::appendTransferLog(const std::string &line, SimHost &host) const
{
    const std::string &dir = host.dumpDir();
    if (dir.empty())
        return;
    std::string path = dir + "/transfers.log";
    std::FILE *f = std::fopen(path.c_str(), "a");
    if (!f) {
        logLine("cannot write %s", path.c_str());
        return;
    }
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
}

// Called after each finished transfer and from finish, so the dump shows the state at those
// moments, not after each register write.
void GeneratorSim::writeState(SimHost &host) const
{
    const std::string &dir = host.dumpDir();
    if (dir.empty())
        return;
    std::string text;
    char line[96];
    std::snprintf(line, sizeof line, "debug %d\nposition %s\nerasing %s\nframes-answered %u\n",
                  debug_ ? 1 : 0, positionName(position_).c_str(), erasing_ ? "yes" : "no",
                  framesAnswered_);
    text += line;
    for (const auto &r : registers_) {
        std::snprintf(line, sizeof line, "reg 0x%02x 0x%02x\n", r.first, r.second);
        text += line;
    }
    text += "reg6C " + hexBytes(reg6C_.data(), reg6C_.size()) + "\n";
    text += "reg7C " + hexBytes(reg7C_.data(), reg7C_.size()) + "\n";
    for (const auto &a : a2_) {
        std::snprintf(line, sizeof line, "a2 0x%02x 0x%02x 0x%02x", a.first, a.second.param1,
                      a.second.param2);
        text += line;
        text += " [" + hexBytes(a.second.data.data(), a.second.data.size()) + "]\n";
    }
    // The text is built in full and written in one call, so its length is known and no partly
    // formatted state is handed over.
    writeFile(dir + "/registers.txt", reinterpret_cast<const uint8_t *>(text.data()),
              text.size());
}

} // namespace sim
