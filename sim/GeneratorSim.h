// The generator side of the simulator: the framed register protocol, the
// pattern and preview block store, and the text console on the same line.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "SimDevice.h"

namespace sim {

struct GeneratorOptions {
    // How long erasing a pattern position takes, from the "fpw 7c NN" line on.
    // Picture blocks that come meanwhile are lost: no answer, not stored.
    uint64_t eraseMs = 3000;
    // After the bootloader's GO starts it, the firmware hears nothing for
    // this long while it comes up.                         --app-start-ms=N
    uint64_t appStartMs = 300;
    // Every answer (frames and console text) goes out this much later.
    uint64_t lateMs = 0;
    // Injected faults.
    bool silent = false;         // never answers anything
    bool badChecksum = false;    // frame answers carry a wrong checksum
    bool wrongIdentity = false;  // frame answers echo a wrong first identity byte
    long stopAtBlock = -1;       // falls silent at this picture block (-1: never)
    long hangupAtBlock = -1;     // hangs up the line at this picture block (-1: never)
    uint64_t slowPreviewMs = 0;  // answers each LCD preview block this much later
    bool verbose = false;        // logs every frame
};

// Takes the value of one --fault option; false when it is not one.
bool parseGeneratorFault(const std::string &value, GeneratorOptions &options);

class GeneratorSim : public SimDevice {
public:
    explicit GeneratorSim(const GeneratorOptions &options);

    // The firmware restarts (after the bootloader's GO): deaf for
    // appStartMs from its first tick or byte on.
    void reset() override;
    void receive(const uint8_t *data, size_t len, SimHost &host) override;
    void tick(SimHost &host) override;
    void finish(SimHost &host) override;
    int bitsPerByte() const override { return 10; }
    bool acceptsLine(const struct termios &settings) const override;

    // Block targets and flags of the 0x7878 block write.
    static constexpr uint8_t pictureTarget = 0x30;
    static constexpr uint8_t previewTarget = 0x21;
    static constexpr uint8_t firstFlag = 0x80;
    static constexpr uint8_t lastFlag = 0x40;

private:
    // Where the input stands. A frame can only begin at the start of a line
    // (after CR or LF, after another frame, or after a reset): there a 0xAA
    // byte opens a frame, whose length field then says where it ends. Any
    // other byte there starts a console line, which runs to the next CR or
    // LF whatever it holds. Console lines are plain ASCII, so they never
    // begin with 0xAA.
    enum class Input { LineStart, Console, Frame };

    // One transfer of blocks, kept to check indices and flags.
    struct Transfer {
        long first = -1;            // first block index received
        long last = -1;             // last block index received
        long expected = -1;         // the next index if the blocks come in order
        uint32_t blocks = 0;
        bool inOrder = true;
        std::vector<std::pair<uint16_t, uint8_t>> flagged;  // index and flags != 0
    };

    struct A2Entry {
        uint8_t param1 = 0, param2 = 0;
        std::vector<uint8_t> data;
    };

    // Takes the start time after a restart and ends an erase that is over;
    // false while the firmware is still coming up.
    bool keepTime(SimHost &host);
    void feedByte(uint8_t c, SimHost &host);
    void handleFrame(SimHost &host);
    void handleLine(const std::string &line, SimHost &host);
    bool handleWrite(uint16_t command, const uint8_t *payload, size_t len, SimHost &host,
                     std::vector<uint8_t> &extra);
    bool handleRead(uint16_t command, const uint8_t *payload, size_t len,
                    std::vector<uint8_t> &value);
    bool handleBlock(const uint8_t *payload, size_t len, SimHost &host);
    void answerFrame(uint16_t sequence, uint8_t id0, uint8_t id1,
                     const std::vector<uint8_t> &content, SimHost &host);
    void sendText(const std::string &text, SimHost &host);
    void output(const std::vector<uint8_t> &bytes, SimHost &host);
    void flushLate(SimHost &host);
    void finishPicture(SimHost &host);
    void finishPreview(SimHost &host);
    void writeState(SimHost &host) const;
    void appendTransferLog(const std::string &line, SimHost &host) const;
    static void noteBlock(Transfer &t, uint16_t index, uint8_t flags);
    static std::string describe(const Transfer &t);

    GeneratorOptions options_;

    // Input parser.
    Input input_ = Input::LineStart;
    std::string line_;
    bool lineOverflow_ = false;
    std::vector<uint8_t> frame_;
    uint64_t lastByteMs_ = 0;

    // Answers waiting for their time when answering late.
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> late_;

    // Device state.
    bool stopped_ = false;  // after stop-at-block: nothing is answered any more
    bool answeringPreview_ = false;  // the answer being made is a preview block's
    bool hungUp_ = false;     // the line was hung up in the middle of what arrived
    bool hangUpDone_ = false; // the hang-up fault has fired
    bool leaving_ = false;  // restarting into the bootloader: input is ignored
    bool starting_ = false; // restarted, its start time not yet taken
    uint64_t upAtMs_ = 0;   // input before this time is dropped
    enum class Finish { None, Picture, Preview };
    Finish pendingFinish_ = Finish::None;  // a transfer ended with the current frame
    bool debug_ = false;
    std::map<uint16_t, uint8_t> registers_;
    std::vector<uint8_t> reg6C_, reg7C_;
    std::map<uint8_t, A2Entry> a2_;

    // Pattern positions and the erase.
    int position_ = -1;        // chosen by the last erase; -1 before any
    bool erasing_ = false;
    uint64_t eraseDoneAt_ = 0;
    bool eraseAnswerDue_ = false;  // "cnd 12" came while erasing
    std::map<int, std::vector<uint8_t>> pictures_;
    Transfer picture_;

    // The LCD preview flash, by block index.
    std::map<uint16_t, std::array<uint8_t, 256>> previewBlocks_;
    Transfer preview_;

    uint32_t framesAnswered_ = 0;
};

} // namespace sim
