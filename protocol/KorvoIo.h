// The Korvo generator's own operations on top of the frame protocol and the
// console: the probe, the pattern-position erase, the picture and preview
// uploads, and the restart into the STM32 system bootloader.
#pragma once

#include <cstdint>

#include "BrisaIo.h"
#include "KorvoProgress.h"

class KorvoIo : public BrisaIo {
public:
    // Block targets and flags of the 0x7878 block write.
    static constexpr uint8_t imageTarget = 0x30;  // pattern picture data
    static constexpr uint8_t lcdTarget = 0x21;    // LCD preview data
    static constexpr uint8_t firstBlock = 0x80;   // first block of an LCD preview
    static constexpr uint8_t lastBlock = 0x40;    // last block of a transfer

    explicit KorvoIo(SerialIo *io);
    explicit KorvoIo(const char *port);
    ~KorvoIo() override;

    // Reads register 0x62 up to attempts times; true at the first answer.
    bool probe(int attempts);

    // Erases pattern position slot through the console and waits (up to
    // eraseWaitMs) until the generator reports it done; an answer within
    // lateAnswerMs after that wait still counts. A stop the progress hook
    // asks once the erase was sent does not end the wait: the erase runs
    // on in the generator. True when it reported it done and the hook did
    // not ask to stop; confirmed (may be null) says whether it reported it
    // done.
    bool erasePatternSlot(int slot, KorvoProgress *progress, bool *confirmed = nullptr);
    unsigned eraseWaitMs = 120000;
    unsigned lateAnswerMs = 5000;

    // Sends a pattern picture in 256-byte blocks (the last one padded with
    // zeros). More than 65,536 blocks are refused before anything is sent.
    bool loadImage(const uint8_t *data, unsigned size, KorvoProgress *progress);

    // Sends an LCD preview to the block indices from (index + 1) * 192 on.
    // A preview whose block indices would not fit in 16 bits is refused
    // before anything is sent.
    bool loadLcdImage(int index, const uint8_t *data, unsigned size, KorvoProgress *progress);

    // Restarts the generator into its system bootloader. Always true.
    bool enterBootloader();

    // The data bytes (padding left out) of the picture and preview blocks
    // the generator has acknowledged on this connection.
    uint64_t bytesAcknowledged() const { return bytesAcknowledged_; }

private:
    uint64_t bytesAcknowledged_ = 0;

    // Whether text arrives, anywhere in what comes within waitMs.
    bool lateAnswer(const char *text, int waitMs);
};
