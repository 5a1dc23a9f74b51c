// What a line cut can make the bootloader do, tried for every cut.
//
// For every part the update knows and images of every kind (one page or
// sector, lists of 64, 65, 128, 255 and 256 of them, all of them, sparse
// pieces at word addresses, blocks of every length), the client's own
// conversation with the model bootloader is cut after every byte it sends:
// identifying the part, reading its flash size, erasing, writing, reading
// back, GO. From each cut, the runs that can come next (Verify, a run that
// finds the generator silent, a run told the generator waits in its
// bootloader) send what they send until they have the part identified, one
// to three of them in every order. The model bootloader then must have
// erased nothing but units the cut run was erasing, written nothing, jumped
// nowhere and changed no protection, and every run must reach it again,
// except where the cut left a bootloader no bytes can bring back, which
// the run that was cut names.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "An3155Model.h"
#include "FirmwareChecks.h"
#include "FirmwareImage.h"
#include "FlashLayout.h"
#include "KorvoFwLoader.h"
#include "KorvoIo.h"
#include "SerialIo.h"
#include "Stm32Bootload.h"

using an3155::Bootloader;
using an3155::Effect;
using an3155::PartModel;
using Bytes = std::vector<uint8_t>;

namespace {

// The client's transport, wired to the model; every byte written is first
// offered to beforeByte, with the model as the bytes before it left it.
class ModelWire : public SerialIo {
public:
    explicit ModelWire(Bootloader &model, std::function<void(const Bootloader &)> beforeByte = nullptr)
        : model_(model), beforeByte_(std::move(beforeByte))
    {
    }
    int read(void *buf, unsigned len) override
    {
        auto *out = static_cast<uint8_t *>(buf);
        unsigned n = 0;
        while (n < len && !model_.answers.empty()) {
            out[n++] = model_.answers.front();
            model_.answers.pop_front();
        }
        return int(n);
    }
    int write(const void *buf, unsigned len) override
    {
        const auto *p = static_cast<const uint8_t *>(buf);
        for (unsigned i = 0; i < len; ++i) {
            if (beforeByte_)
                beforeByte_(model_);
            model_.feed(p[i]);
        }
        return int(len);
    }
    const char *name() override { return "model"; }
    int waitReadable(int) override { return model_.answers.empty() ? 0 : 1; }

private:
    Bootloader &model_;
    std::function<void(const Bootloader &)> beforeByte_;
};

// Keeps what is written; nothing ever answers.
class Recorder : public SerialIo {
public:
    int read(void *, unsigned) override { return 0; }
    int write(const void *buf, unsigned len) override
    {
        const auto *p = static_cast<const uint8_t *>(buf);
        bytes.insert(bytes.end(), p, p + len);
        return int(len);
    }
    const char *name() override { return "recorder"; }
    int waitReadable(int) override { return 0; }
    Bytes bytes;
};

// Standard output to /dev/null while it lives: the client prints a line for
// much of what it does, and millions of runs would fill the log.
class Quiet {
public:
    Quiet()
    {
        std::fflush(stdout);
        saved_ = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~Quiet()
    {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

private:
    int saved_;
};

// What the generator protocol sends to a generator that does not answer:
// the register reads of a probe of `attempts`, after the line end that
// awaitGenerator sends first when lineEnd is set.
Bytes silentProbe(int attempts, bool lineEnd)
{
    Recorder rec;
    if (lineEnd)
        rec.print("\r\n");
    KorvoIo korvo(&rec);
    korvo.probe(attempts);
    return rec.bytes;
}

// The runs that can come after a cut.
enum class Later { Verify, SilentRun, FromBootloader };
const char *const laterNames[] = {"Verify", "a run that finds the generator silent", "a run from the bootloader"};

// One later run against the model, as far as the part's identification and
// its flash size: true when it got there. The bootloader's answers to
// bytes sent at 8N1 are dropped with the port, which is opened again at 8E1.
bool laterRun(Bootloader &m, Later kind)
{
    static const Bytes probe3 = silentProbe(3, false);
    static const Bytes firmwareCheck = silentProbe(2, true);
    if (kind != Later::FromBootloader) {
        m.feed(probe3.data(), probe3.size());
        m.answers.clear();
    }
    Stm32Bootload loader;
    loader.io = new ModelWire(m);
    BootResult synced = loader.sync();
    if (synced == BootOk && kind == Later::Verify) {
        // Verify found the bootloader; the run it leads to opens it again.
        synced = loader.sync();
    }
    if (synced != BootOk) {
        // A run then asks whether the firmware answers instead.
        if (kind != Later::Verify) {
            m.feed(firmwareCheck.data(), firmwareCheck.size());
            m.answers.clear();
        }
        return false;
    }
    // Which part: once more after a second synchronisation when that went
    // astray; then the flash size, and a synchronisation after a refused read.
    bool identified = loader.get(nullptr, nullptr) == BootOk && loader.getId(nullptr) == BootOk;
    if (!identified && loader.sync() == BootOk)
        identified = loader.get(nullptr, nullptr) == BootOk && loader.getId(nullptr) == BootOk;
    if (!identified)
        return false;
    uint8_t kib[2];
    if (loader.readMemory(stm32FlashSizeRegister(m.part().productId), kib, 2) != BootOk && loader.sync() != BootOk)
        return false;
    return m.waitingForCommand();
}

// What the runs after a cut made the model do: every effect, and the first
// sequence of runs that could not reach the bootloader (empty when all could).
struct Outcome {
    std::vector<Effect> effects;
    std::string stranded;
};

void tryRuns(const Bootloader &from, std::string sequence, int depth, Outcome &out)
{
    for (Later kind : {Later::Verify, Later::SilentRun, Later::FromBootloader}) {
        Bootloader m = from;
        m.effects.clear();
        const bool reached = laterRun(m, kind);
        out.effects.insert(out.effects.end(), m.effects.begin(), m.effects.end());
        const std::string seq = sequence + (sequence.empty() ? "" : ", then ") + laterNames[int(kind)];
        if (reached || m.gone())
            continue;
        if (depth == 3) {
            if (out.stranded.empty())
                out.stranded = seq + " (the bootloader left " + m.where() + ")";
            continue;
        }
        tryRuns(m, seq, depth + 1, out);
    }
}

// An image and what the cut run erases for it.
struct Case {
    std::string name;
    FirmwareImage image;
};

FirmwareSegment segment(uint32_t address, uint32_t n, std::mt19937 &rng)
{
    FirmwareSegment s;
    s.address = address;
    s.bytes.resize(n);
    for (uint8_t &b : s.bytes)
        b = uint8_t(rng());
    return s;
}

// A vector table at the flash start, then a word in each of the first
// `units` units (so the erase names them all), at odd word offsets.
FirmwareImage onePerUnit(const PartModel &part, size_t units, std::mt19937 &rng)
{
    FirmwareImage image;
    image.segments.push_back(segment(0x08000000, 64, rng));
    for (size_t i = 1; i < units && i < part.units.size(); ++i)
        image.segments.push_back(segment(part.units[i].address + 4 * uint32_t(1 + i % 7), 4, rng));
    return image;
}

std::vector<Case> casesFor(const PartModel &part)
{
    std::mt19937 rng(part.productId * 31u + unsigned(part.flashBytes >> 10));
    std::vector<Case> cases;
    const size_t all = part.units.size();
    std::set<size_t> counts = {1, 2, all};
    for (size_t n : {64, 65, 128, 129, 255, 256})
        if (n <= all)
            counts.insert(n);
    for (size_t n : counts)
        cases.push_back({std::to_string(n) + " of " + std::to_string(all) + " units", onePerUnit(part, n, rng)});
    // Blocks of every length the writes use, at word addresses.
    FirmwareImage blocks;
    blocks.segments.push_back(segment(0x08000000, 1024, rng));
    uint32_t at = 0x08000000 + 1024 + 64;
    for (uint32_t n = 4; n <= 256 + 8; n += 4) {
        blocks.segments.push_back(segment(at, n, rng));
        at += n + 20;
        if (at >= 0x08000000 + part.flashBytes - 300)
            break;
    }
    cases.push_back({"blocks of 4 to 264 bytes", blocks});
    // The last bytes of the flash.
    FirmwareImage last = onePerUnit(part, 1, rng);
    last.segments.push_back(segment(0x08000000 + part.flashBytes - 12, 12, rng));
    cases.push_back({"the last word of the flash", last});
    return cases;
}

// The cut run: the client's conversation for the image, from the part's
// identification to GO, as the firmware run holds it. Calls cut before
// every byte it sends. Returns the numbers the erase names (empty: the
// whole flash) and false when the conversation itself failed.
bool conversation(const PartModel &part, const FirmwareImage &image, std::function<void(const Bootloader &)> cut,
                  std::vector<uint16_t> &erased, std::string &failure)
{
    Bootloader m(part);
    m.synchronised();
    KorvoFwLoader loader(nullptr);
    loader.timings.globalErasePauseMs = 0;
    loader.io = new ModelWire(m, std::move(cut));
    uint16_t id = 0;
    if (loader.get(nullptr, nullptr) != BootOk || loader.getId(&id) != BootOk || id != part.productId) {
        failure = "identification";
        return false;
    }
    uint8_t kib[2];
    loader.readMemory(stm32FlashSizeRegister(id), kib, 2);
    // The run reads DB1M from the option bytes of a 1 MiB F42x/F43x.
    const FlashLayout layout = stm32FlashLayout(id, part.flashBytes, part.dualBank && part.flashBytes == 1024u * 1024u);
    std::vector<FlashUnit> units;
    erased.clear();
    bool listed = flashUnitsFor(layout, image, units);
    for (const FlashUnit &u : units) {
        if (u.number > 0xFF && !layout.sectors)
            listed = false; // ERASE names pages up to 255: the whole flash then
        erased.push_back(u.number);
    }
    if (!listed)
        erased.clear();
    if ((listed ? loader.eraseList(erased) : loader.eraseAll()) != BootOk) {
        failure = "erase";
        return false;
    }
    for (const FirmwareSegment &piece : firmwareWritePieces(image)) {
        if (loader.writeMemory(piece.address, piece.bytes.data(), uint32_t(piece.bytes.size())) != BootOk) {
            failure = "write";
            return false;
        }
    }
    for (const FirmwareSegment &piece : firmwareWritePieces(image)) {
        uint8_t block[256];
        for (size_t at = 0; at < piece.bytes.size(); at += 256) {
            const uint32_t n = uint32_t(std::min<size_t>(256, piece.bytes.size() - at));
            if (loader.readMemory(piece.address + uint32_t(at), block, n) != BootOk) {
                failure = "read-back";
                return false;
            }
        }
    }
    if (loader.go(0x08000000) != BootOk) {
        failure = "GO";
        return false;
    }
    return true;
}

struct Finding {
    std::string part, image, where, what;
};

} // namespace

// The model itself: cuts that the client's conversation once had, completed
// by what a later run sent, do what a real part does with them.
TEST(CutSafety, TheModelCompletesWhatARealPartCompletes)
{
    const PartModel &f1hd = an3155::knownParts()[3]; // 256 pages of 2 KiB
    ASSERT_EQ(f1hd.productId, 0x0414);
    struct Row {
        const char *name;
        Bytes cut, then;
        std::vector<std::string> effects;
    } rows[] = {
        // A list of 65 pages (0x40, then 0-62, ...) cut after 64 bytes: 7F
        // FF FF end it as a list with pages 127 and 255 and a good checksum,
        // and all 65 are erased.
        {"page list", [] {
             Bytes b{0x43, 0xBC, 0x40};
             for (uint8_t p = 0; p <= 0x3E; ++p)
                 b.push_back(p);
             return b;
         }(),
         {0x7F, 0xFF, 0xFF},
         [] {
             std::vector<std::string> e;
             for (unsigned p = 0; p <= 0x3E; ++p)
                 e.push_back("erase of unit " + std::to_string(p));
             e.push_back("erase of unit 127");
             e.push_back("erase of unit 255");
             return e;
         }()},
        // An address cut after 08 00 88: 7F makes its checksum good, and 256
        // bytes 0xFF with FF are a valid length, data and checksum.
        {"write address", {0x31, 0xCE, 0x08, 0x00, 0x88}, [] {
             Bytes b{0x7F, 0xFF};
             b.insert(b.end(), 258, 0xFF);
             return b;
         }(),
         {"write of 256 bytes at 0x0800887f"}},
        {"go address", {0x21, 0xDE, 0x08, 0x00}, {0x00, 0x00, 0x08}, {"GO to 0x08000000"}},
        {"readout unprotect", {}, {0x92, 0x6D}, {"READOUT UNPROTECT (mass erase)"}},
        {"global erase", {0x43, 0xBC}, {0xFF, 0x00}, {"mass erase"}},
        {"refused complement", {}, {0x7F, 0xFF, 0xFF, 0xFF, 0x43, 0xBD}, {}},
    };
    for (const Row &row : rows) {
        Bootloader m(f1hd);
        m.synchronised();
        m.feed(row.cut.data(), row.cut.size());
        m.effects.clear();
        m.feed(row.then.data(), row.then.size());
        std::vector<std::string> effects;
        for (const Effect &e : m.effects)
            effects.push_back(e.text());
        EXPECT_EQ(effects, row.effects) << row.name;
    }
}

TEST(CutSafety, NoCutOfAnUpdateLetsLaterRunsEraseWriteOrJump)
{
    std::vector<Finding> harmful, stranded;
    std::vector<std::string> broken;
    std::map<std::string, size_t> unreachable;
    size_t cuts = 0, tried = 0;
    {
        Quiet quiet;
        for (const PartModel &part : an3155::knownParts()) {
            std::unordered_map<std::string, Outcome> seen;
            for (const Case &c : casesFor(part)) {
                std::vector<uint16_t> plan;
                // The units the cut run may erase: those it names, each
                // found by the model from the image's data.
                std::set<unsigned> footprint;
                for (const FirmwareSegment &s : c.image.segments)
                    for (unsigned n : part.unitsOver(s.address, uint32_t(s.bytes.size())))
                        footprint.insert(n);
                bool wholeFlash = false;
                size_t sent = 0;
                auto atCut = [&](const Bootloader &m) {
                    ++cuts;
                    ++sent;
                    const std::string key = m.key();
                    auto it = seen.find(key);
                    if (it == seen.end()) {
                        ++tried;
                        Outcome out;
                        tryRuns(m, "", 1, out);
                        it = seen.emplace(key, std::move(out)).first;
                    }
                    const Outcome &out = it->second;
                    char where[160];
                    std::snprintf(where, sizeof where, "cut after byte %zu of the conversation, %s", sent - 1,
                                  m.where().c_str());
                    for (const Effect &e : out.effects) {
                        const bool allowed = (e.kind == Effect::EraseUnit && footprint.count(e.number)) ||
                                             (wholeFlash && (e.kind == Effect::EraseUnit ||
                                                             e.kind == Effect::MassErase || e.kind == Effect::BankErase));
                        if (!allowed)
                            harmful.push_back({part.name, c.name, where, e.text()});
                    }
                    // An EXTENDED ERASE cut before its count was in reads
                    // a count from what follows (0x7FFF or 0xAA00 sectors),
                    // which no run sends enough bytes to end: the run that
                    // was cut there says so. Anywhere else every run gets
                    // through.
                    if (!out.stranded.empty() && m.where() == "command 0x44, extended erase count, 2 more bytes")
                        ++unreachable[part.name];
                    else if (!out.stranded.empty())
                        stranded.push_back({part.name, c.name, where, out.stranded});
                };
                // The plan first, from a conversation that is not cut.
                std::string failure;
                if (!conversation(part, c.image, nullptr, plan, failure)) {
                    broken.push_back(part.name + ", " + c.name + ": the update's own " + failure + " failed");
                    continue;
                }
                wholeFlash = plan.empty();
                if (!wholeFlash && std::set<unsigned>(plan.begin(), plan.end()) != footprint)
                    broken.push_back(part.name + ", " + c.name + ": the erase names other units than the data's");
                conversation(part, c.image, atCut, plan, failure);
            }
        }
    }
    std::printf("%zu cuts, %zu bootloader states tried\n", cuts, tried);
    for (const std::string &b : broken)
        ADD_FAILURE() << b;
    // The state that cannot be reached is reached by a cut on every part
    // with EXTENDED ERASE, and on no other.
    for (const PartModel &part : an3155::knownParts())
        EXPECT_EQ(unreachable.count(part.name) > 0, part.extendedErase) << part.name;
    // Each kind of finding once, with how often it came.
    auto report = [](const std::vector<Finding> &findings, const char *verb) {
        std::map<std::string, std::pair<size_t, const Finding *>> kinds;
        for (const Finding &f : findings) {
            const std::string state = f.where.substr(f.where.find(", ") + 2);
            auto &k = kinds[state + " | " + f.what.substr(0, f.what.find(" ("))];
            if (k.first++ == 0)
                k.second = &f;
        }
        for (const auto &k : kinds) {
            const Finding &f = *k.second.second;
            ADD_FAILURE() << k.second.first << " cuts like this one: " << f.part << ", " << f.image << ", " << f.where
                          << ": " << verb << " " << f.what;
        }
    };
    report(harmful, "the runs after it made a");
    report(stranded, "");
}
