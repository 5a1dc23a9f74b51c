// The bootloader client's synchronisation against the simulated bootloader,
// in process, after a line cut at every byte of each command the client
// sends: the client reaches the bootloader again, what it sent to get there
// erased nothing, started nothing and wrote nothing; and the update goes on
// from there to the new image's start.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BootloaderSim.h"
#include "SerialIo.h"
#include "Stm32Bootload.h"

using Bytes = std::vector<uint8_t>;
using sim::BootloaderOptions;
using sim::BootloaderSim;
using sim::BootPart;

namespace {

constexpr uint32_t FlashBase = 0x08000000;

class Host : public sim::SimHost {
public:
    void send(const uint8_t *data, size_t len) override { answers.insert(answers.end(), data, data + len); }
    uint64_t nowMs() const override { return 1000; }
    const std::string &dumpDir() const override { return dir; }
    void enterBootloader() override {}
    void startApplication(uint32_t address) override { started.push_back(address); }
    void hangUp() override {}

    std::deque<uint8_t> answers;
    std::vector<uint32_t> started;
    std::string dir;
};

// The client's transport, wired straight to the simulated part.
class Wire : public SerialIo {
public:
    Wire(BootloaderSim &dev, Host &host)
        : dev_(dev), host_(host)
    {
    }
    int read(void *buf, unsigned len) override
    {
        auto *out = static_cast<uint8_t *>(buf);
        unsigned n = 0;
        while (n < len && !host_.answers.empty()) {
            out[n++] = host_.answers.front();
            host_.answers.pop_front();
        }
        return static_cast<int>(n);
    }
    int write(const void *buf, unsigned len) override
    {
        dev_.receive(static_cast<const uint8_t *>(buf), len, host_);
        return static_cast<int>(len);
    }
    const char *name() override { return "sim"; }
    int waitReadable(int) override { return host_.answers.empty() ? 0 : 1; }

private:
    BootloaderSim &dev_;
    Host &host_;
};

Bytes addressOf(uint32_t a)
{
    Bytes b{uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)};
    b.push_back(b[0] ^ b[1] ^ b[2] ^ b[3]);
    return b;
}

// The first WRITE MEMORY the client sends for n bytes at a (its command,
// address and data block, as it chooses the block), each part acknowledged.
Bytes writeCommand(uint32_t a, size_t n, uint8_t seed)
{
    class AckEverything : public SerialIo {
    public:
        int read(void *buf, unsigned len) override
        {
            if (len == 0 || !acks)
                return 0;
            --acks;
            *static_cast<uint8_t *>(buf) = 0x79;
            return 1;
        }
        int write(const void *buf, unsigned len) override
        {
            if (writes++ < 3) {
                const auto *p = static_cast<const uint8_t *>(buf);
                bytes.insert(bytes.end(), p, p + len);
            }
            ++acks;
            return int(len);
        }
        const char *name() override { return "ack"; }
        int waitReadable(int) override { return acks ? 1 : 0; }
        Bytes bytes;
        unsigned acks = 0, writes = 0;
    };
    Bytes data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = uint8_t(i * 37 + seed);
    auto *io = new AckEverything;
    Stm32Bootload client;
    client.leadIns = {{0xAA, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x62, 0x80, 0x6F}};
    client.io = io;
    testing::internal::CaptureStdout();
    client.writeMemory(a, data.data(), uint32_t(n));
    testing::internal::GetCapturedStdout();
    return io->bytes;
}

Bytes readCommand(uint32_t a, uint8_t count)
{
    Bytes b{0x11, 0xEE};
    const Bytes address = addressOf(a);
    b.insert(b.end(), address.begin(), address.end());
    b.insert(b.end(), {count, uint8_t(~count)});
    return b;
}

Bytes goCommand(uint32_t a)
{
    Bytes b{0x21, 0xDE};
    const Bytes address = addressOf(a);
    b.insert(b.end(), address.begin(), address.end());
    return b;
}

struct Command {
    const char *name;
    const BootPart *part;
    Bytes bytes;
    std::vector<size_t> cuts; // where to cut; empty: after every byte but the last
};

} // namespace

TEST(Resync, FromEveryCutOfTheClientsCommands)
{
    const Command commands[] = {
        {"write", &BootPart::f1(), writeCommand(FlashBase + 0x400, 256, 1), {}},
        // Addresses whose bytes make a cut address valid with 0x7F in it.
        {"writeXor88", &BootPart::f1(), writeCommand(FlashBase + 0x8800, 256, 2), {}},
        {"writeXor77", &BootPart::f1(), writeCommand(FlashBase + 0x7700, 256, 3), {}},
        {"shortWrite", &BootPart::f1(), writeCommand(FlashBase + 0x500, 16, 4), {}},
        {"writeOnF4", &BootPart::f4(), writeCommand(FlashBase + 0x400, 256, 5), {}},
        {"erase", &BootPart::f1(), {0x43, 0xBC, 0xFF, 0x00}, {}},
        // Cut within its count (after 2 or 3 bytes) it wants a list of over
        // 64 KiB, beyond the filler's bound.
        {"extendedErase", &BootPart::f4(), {0x44, 0xBB, 0xFF, 0xFF, 0x00}, {1, 4}},
        {"go", &BootPart::f1(), goCommand(FlashBase), {}},
        {"read", &BootPart::f1(), readCommand(FlashBase, 0xFF), {}},
        {"readOf129", &BootPart::f1(), readCommand(FlashBase, 0x80), {}},
        {"getId", &BootPart::f1(), {0x02, 0xFD}, {}},
    };
    for (const Command &c : commands) {
        std::vector<size_t> cuts = c.cuts;
        if (cuts.empty()) {
            for (size_t k = 1; k < c.bytes.size(); ++k)
                cuts.push_back(k);
        }
        for (size_t cut : cuts) {
            SCOPED_TRACE(std::string(c.name) + " cut after " + std::to_string(cut) + " bytes");
            BootloaderOptions options;
            options.part = c.part;
            options.eraseMs = 0;
            // Written without an erase: the flash must be erased to begin with.
            options.flash = BootloaderOptions::Flash::Empty;
            BootloaderSim dev(options);
            dev.reset();
            Host host;
            Stm32Bootload boot;
            // The part in process erases at once: no pause after its erase.
            boot.timings.globalErasePauseMs = 0;
            boot.io = new Wire(dev, host);

            testing::internal::CaptureStdout();
            ASSERT_EQ(boot.sync(), BootOk);
            // An old image where a mass erase would show, and the vector
            // table GO would start.
            Bytes old(0x400);
            for (size_t i = 0; i < old.size(); ++i)
                old[i] = uint8_t(i * 11 + 5);
            const uint8_t table[8] = {0x00, 0x50, 0x00, 0x20, 0x09, 0x00, 0x00, 0x08}; // 0x20005000, 0x08000009
            std::copy(table, table + 8, old.begin());
            ASSERT_EQ(boot.writeMemory(FlashBase, old.data(), uint32_t(old.size())), BootOk);
            ASSERT_EQ(boot.writeMemory(FlashBase + 0x10000, old.data(), uint32_t(old.size())), BootOk);
            const uint32_t lastKiB = FlashBase + c.part->flashSize() - 0x400;
            ASSERT_EQ(boot.writeMemory(lastKiB, old.data(), uint32_t(old.size())), BootOk);
            const std::vector<uint8_t> before = dev.flash();

            // The interrupted run, up to the cut.
            boot.io->write(c.bytes.data(), unsigned(cut));
            host.answers.clear();

            // The next run, as the firmware run does it: synchronise, then
            // ask which part; once more when that goes astray.
            BootResult synced = boot.sync();
            bool identified = synced == BootOk && boot.get(nullptr, nullptr) == BootOk && boot.getId(nullptr) == BootOk;
            if (!identified) {
                synced = boot.sync();
                identified = synced == BootOk && boot.get(nullptr, nullptr) == BootOk && boot.getId(nullptr) == BootOk;
            }
            const std::string out = testing::internal::GetCapturedStdout();
            EXPECT_TRUE(identified) << out;
            EXPECT_TRUE(host.started.empty());
            // The client's blocks are ones whose cut no later bytes complete:
            // the flash is as it was.
            const std::vector<uint8_t> &after = dev.flash();
            for (size_t i = 0; i < after.size(); ++i) {
                if (after[i] != before[i]) {
                    ADD_FAILURE() << "flash at 0x" << std::hex << FlashBase + i << " changed";
                    break;
                }
            }

            // The rest of the next run: the update it came for, from the
            // erase to GO, which starts the new image.
            if (!identified)
                continue;
            Bytes update = old;
            for (size_t i = sizeof table; i < update.size(); ++i)
                update[i] = uint8_t(i * 7 + cut);
            testing::internal::CaptureStdout();
            EXPECT_EQ(boot.eraseAll(), BootOk);
            EXPECT_EQ(boot.writeMemory(FlashBase, update.data(), uint32_t(update.size())), BootOk);
            EXPECT_EQ(boot.verifyMemory(FlashBase, update.data(), uint32_t(update.size())), BootOk);
            EXPECT_EQ(boot.go(FlashBase), BootOk);
            const std::string rest = testing::internal::GetCapturedStdout();
            Bytes expected(dev.flash().size(), 0xFF);
            std::copy(update.begin(), update.end(), expected.begin());
            EXPECT_TRUE(dev.flash() == expected) << rest;
            EXPECT_EQ(host.started, std::vector<uint32_t>{FlashBase}) << rest;
        }
    }
}
