/*
 * Drives the generator over the two channels of the base class: framed exchanges for the probe and
 * the 256-byte block uploads, console text for the erase and the restart. Both uploads first
 * refuse input they cannot send, then write one block at a time and stop at the first block that
 * fails or when the progress hook says no. The erase keeps waiting after a stop request instead,
 * because the generator goes on erasing. Failed uploads also print a line in the wording that
 * uploadCause in runs/FailureCause.cpp searches for.
 */
#include "KorvoIo.h"

#include <algorithm>
#include "Logging.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

constexpr unsigned blockSize = 256;
// The block index holds 16 bits.
constexpr uint64_t maxBlocks = 65536;
// One preview spans 192 indices of 256 bytes, 49,152 bytes in all, and the next one starts right
// behind it.
constexpr uint32_t previewBlocks = 192;

uint64_t blockCount(unsigned size)
{
    // Widened before rounding up, so that a size near the 32-bit limit does not wrap: 0 gives 0
    // blocks, 256 gives 1, 257 gives 2.
    return (uint64_t(size) + blockSize - 1) / blockSize;
}

// Block k of data: the data itself, or for a last block that runs past the
// end a zero-padded copy in pad.
const uint8_t *blockAt(const uint8_t *data, unsigned size, uint64_t k, uint8_t *pad)
{
    // k must lie below blockCount(size), or size - offset wraps around and the read runs past the
    // data. With size 600, block 2 starts at 512: 88 bytes are copied and 168 zeros follow.
    uint64_t offset = k * blockSize;
    if (size - offset >= blockSize)
        return data + offset;
    std::memset(pad, 0, blockSize);
    std::memcpy(pad, data + offset, size_t(size - offset));
    return pad;
}

} // namespace

KorvoIo::KorvoIo(SerialIo *io) : BrisaIo(io) {}

KorvoIo::KorvoIo(const char *port) : BrisaIo(port) {}

KorvoIo::~KorvoIo() = default;

bool KorvoIo::probe(int attempts)
{
    // The value read does not matter, only that an answer came.
    for (int i = 0; i < attempts && !deviceGone(); ++i) {
        int value;
        if (getReg62(value))
            return true;
    }
    return false;
}

bool KorvoIo::erasePatternSlot(int slot, KorvoProgress *progress, bool *confirmed)
{
    // Once asked, the generator erases the position whatever comes next: a
    // stop asked during the erase waits for its end (or for the longest it
    // may take) before anything else is sent. The progress is still told.
    class Waited final : public KorvoProgress {
    public:
        explicit Waited(KorvoProgress *progress) : progress_(progress) {}
        bool update(double percent) override
        {
            if (progress_ && !progress_->update(percent))
                stopped = true;
            // Returning true whatever the hook said hides the stop from waitForResponse; stopped
            // remembers it and is never cleared.
            return true;
        }
        bool stopped = false;

    private:
        KorvoProgress *progress_;
    };

    uint8_t *reply;
    unsigned length;
    // Every consoleCommand hands out a new buffer, even for an answer nobody reads, so each is
    // deleted before the pointer is used again.
    consoleCommand(reply, length, true, "\r\nDBG %d\r\n", 1);
    delete[] reply;
    consoleCommand(reply, length, true, "fpw 7c %02d\r\n", slot);
    delete[] reply;

    Waited waited(progress);
    waited.update(0.0);
    bool ready = false;
    if (!deviceGone()) {
        Sleep(500);
        consoleCommand(reply, length, true, "cnd 12\r\n");
        // The reply has no terminating NUL, so its length is checked before the comparison. It
        // must begin with the text here, while lateAnswer accepts it anywhere.
        ready = length >= 6 && std::memcmp(reply, "cnd 12", 6) == 0;
        delete[] reply;
        waited.update(0.0);
        if (!ready)
            ready = waitForResponse(static_cast<int>(eraseWaitMs), "cnd 12", 6, &waited);
        if (!ready && !deviceGone()) {
            // An answer that comes after the wait is still the erase's: it
            // is taken as such, never as the answer to what follows.
            ready = lateAnswer("cnd 12", static_cast<int>(lateAnswerMs));
            if (ready)
                diagnosticf(stdout, "the erase of pattern position %02d was confirmed late\n", slot);
        }
        if (waited.stopped)
            diagnosticf(stdout, "stop asked during the erase of pattern position %02d: waited for its end (%s)\n", slot,
                        ready ? "confirmed" : "not confirmed");
    }
    if (confirmed)
        *confirmed = ready;
    // A stop asked at this last report still makes the result false, even when confirmed was set
    // to true.
    waited.update(100.0);
    if (deviceGone())
        return false;

    // DBG 0 follows an unconfirmed or stopped erase too; only a device that is gone skips it.
    Sleep(250);
    consoleCommand(reply, length, true, "\r\nDBG %d\r\n", 0);
    delete[] reply;
    return ready && !waited.stopped;
}

bool KorvoIo::lateAnswer(const char *text, int waitMs)
{
    const size_t n = std::strlen(text);
    std::string seen;
    uint8_t c;
    // Each pass counts as 250 ms however early it ends, so 5000 allows at most 20 passes.
    for (int waited = 0; waited < waitMs && !deviceGone(); waited += 250) {
        // A pass ends after its 250 ms even while bytes keep coming: a line
        // that never falls quiet cannot hold the wait beyond waitMs.
        const auto passEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        while (std::chrono::steady_clock::now() < passEnd && io->waitReadable(250) == 1 && io->read(&c, 1) == 1) {
            seen.push_back(static_cast<char>(c));
            // Comparing the tail after each byte finds the text even when it is split between
            // passes or follows other output.
            if (seen.size() >= n && seen.compare(seen.size() - n, n, text) == 0)
                return true;
            // The last n bytes are enough to keep, since a match still in progress needs fewer
            // than that.
            if (seen.size() > 4096)
                seen.erase(0, seen.size() - n);
        }
    }
    return false;
}

bool KorvoIo::loadImage(const uint8_t *data, unsigned size, KorvoProgress *progress)
{
    // An empty image gives no blocks: nothing is sent, the result is true, and null data is
    // accepted.
    const uint64_t blocks = blockCount(size);
    if (!data && size) {
        diagnosticf(stdout, "image data of %u bytes refused: no data\n", size);
        return false;
    }
    if (blocks > maxBlocks) {
        diagnosticf(stdout, "image data of %u bytes refused: more than %u blocks\n", size,
                    unsigned(maxBlocks));
        return false;
    }
    diagnosticf(stdout, "writing image data (%d bytes)\n", static_cast<int>(size));

    uint8_t pad[blockSize];
    bool ok = true;
    bool goOn = true;
    uint64_t k = 0;
    for (; k < blocks; ++k) {
        const uint64_t offset = k * blockSize;
        // With size 512, block 0 ends at 256 and gets no flag; block 1 ends at 512 and is marked
        // last.
        const uint8_t flags = offset + blockSize >= size ? lastBlock : 0;
        ok = writeBlock(imageTarget, static_cast<uint16_t>(k), flags,
                        blockAt(data, size, k, pad));
        // The cap leaves the padding out: the last block of a 600-byte image adds 88.
        if (ok)
            bytesAcknowledged_ += std::min<uint64_t>(blockSize, size - offset);
        // The share is that of the block's start, so it stays below 100.0. A stop takes effect
        // after the current block was sent and counted.
        if (progress && k % 5 == 0)
            goOn = progress->update(double(offset) * 100.0 / size);
        if (!ok || !goOn)
            break;
    }
    if (!ok || !goOn) {
        // This is the end of the block where the loop stopped, not its start: block 2 gives 768
        // (0x00000300). A stop by the hook prints the same line as a failed write.
        const unsigned end = static_cast<unsigned>((k + 1) * blockSize);
        diagnosticf(stdout, "Error loading image at byte %d (0x%08x)\n", static_cast<int>(end), end);
        return false;
    }
    return true;
}

bool KorvoIo::loadLcdImage(int index, const uint8_t *data, unsigned size, KorvoProgress *progress)
{
    const uint64_t blocks = blockCount(size);
    // Computed in 64 bits so that no index overflows. Index -1 gives 0 and index 0 gives 192; a
    // full preview fits up to index 339, whose last block is 65,471.
    const int64_t first = (int64_t(index) + 1) * previewBlocks;
    if (blocks && !data) {
        diagnosticf(stdout, "lcd image of %u bytes at index %d refused: no data\n", size, index);
        return false;
    }
    if (blocks && (first < 0 || first + int64_t(blocks) - 1 > 0xFFFF)) {
        diagnosticf(stdout, "lcd image of %u bytes at index %d refused: block indices out of range\n",
                    size, index);
        return false;
    }

    uint8_t pad[blockSize];
    bool ok = true;
    bool goOn = true;
    uint64_t n = 0;
    for (; n < blocks; ++n) {
        // The flags follow the position within the 192 blocks: n = 0 gets firstBlock, n = 191 gets
        // lastBlock, the others 0.
        const uint8_t flags = n == 0 ? firstBlock : n == previewBlocks - 1 ? lastBlock : 0;
        ok = writeBlock(lcdTarget, static_cast<uint16_t>(first + int64_t(n)), flags,
                        blockAt(data, size, n, pad));
        if (ok)
            bytesAcknowledged_ += std::min<uint64_t>(blockSize, size - n * blockSize);
        if (progress && n % 5 == 0)
            goOn = progress->update(double(n * blockSize) * 100.0 / size);
        if (!ok || !goOn)
            break;
    }
    if (!ok || !goOn) {
        // Names the block index after the one where the loop stopped: index 0 stopping at n = 3
        // gives 196.
        const unsigned next = static_cast<unsigned>(first + int64_t(n) + 1);
        diagnosticf(stdout, "Error loading lcd image at index %d (0x%08x)\n", static_cast<int>(next), next);
        return false;
    }
    return true;
}

bool KorvoIo::enterBootloader()
{
    uint8_t *reply;
    unsigned length;
    // The answer is dropped unread, so the result does not tell whether the generator restarted.
    consoleCommand(reply, length, true, "\r\nISP 32 1\r\n");
    delete[] reply;
    return true;
}
