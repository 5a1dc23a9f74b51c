// korvo-cli on several generators at once: several simulated generators on
// pseudo-terminals (one behind ser2net's RFC 2217), some of them faulty, each
// updated by its own run; the summary, the records and every generator's
// flash or pattern slot checked one by one.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pty.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>

#include "BootSimSupport.h"
#include "CliProcess.h"
#include "FlashAfter.h"
#include "HexText.h"
#include "PatternImage.h"
#include "Ser2NetBridge.h"
#include "SimProcess.h"
#include "SimTimings.h"
#include "TempDir.h"

namespace {

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

bool startsWith(const std::string &text, const std::string &start)
{
    return text.compare(0, start.size(), start) == 0;
}

size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        ++n;
    return n;
}

// Waits until the process's standard output holds part n times.
bool waitForCount(const CliProcess &cli, const std::string &part, size_t n, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        if (count(cli.out(), part) >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// One simulated generator with a folder of its own for what it received.
struct Generator {
    std::unique_ptr<TempDir> dump = std::make_unique<TempDir>();
    std::unique_ptr<SimProcess> sim;
    const std::string &port() const { return sim->path(); }
};

class Fleet : public ::testing::Test {
protected:
    // A simulated generator with args; its port is listed like any other.
    Generator &addGenerator(std::vector<std::string> args = {})
    {
        generators.emplace_back();
        Generator &g = generators.back();
        args.insert(args.begin(), {"--dump", g.dump->path(), "--erase-ms", "20"});
        g.sim = std::make_unique<SimProcess>(args);
        EXPECT_TRUE(g.sim->ok());
        return g;
    }

    std::map<std::string, std::string> env() const
    {
        std::string listed;
        for (size_t i = 0; i < generators.size(); ++i)
            listed += (i ? ";" : "") + generators[i].port() + "=Korvo simulated generator " + std::to_string(i + 1);
        return {{"KORVO_SYSFS_ROOT", sysfs.path()},
                {"KORVO_VIRTUAL_PORTS", listed},
                {"XDG_DATA_HOME", home.path()},
                {"KORVO_TIMINGS", simTimingsText()}};
    }

    std::string firmwareFile(size_t bytes)
    {
        data = bootsim::firmware(bytes, 5);
        const std::string path = work.file("fw.hex");
        std::ofstream(path) << hexText(0x08000000, data);
        return path;
    }

    // The records of the report file, each parsed on its own.
    std::vector<QJsonObject> records() const
    {
        std::vector<QJsonObject> out;
        for (const std::string &line : lines(readFile(reportPath()))) {
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
            EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
            EXPECT_TRUE(doc.isObject()) << line;
            out.push_back(doc.object());
        }
        return out;
    }

    QJsonObject recordOf(const std::vector<QJsonObject> &all, const std::string &port) const
    {
        for (const QJsonObject &r : all) {
            if (r.value(QStringLiteral("port")).toString().toStdString() == port)
                return r;
        }
        ADD_FAILURE() << "no record for " << port;
        return QJsonObject();
    }

    // The summary row of port: port, outcome, the state sentence, time.
    static std::string summaryRow(const std::string &out, const std::string &port)
    {
        for (const std::string &line : lines(out)) {
            if (startsWith(line, port + " "))
                return line;
        }
        return std::string();
    }

    std::string reportPath() const { return work.file("report.jsonl"); }

    static QString sha256(const std::string &path)
    {
        QFile file(QString::fromStdString(path));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
    }

    std::vector<std::string> portArgs() const
    {
        std::vector<std::string> args;
        for (const Generator &g : generators)
            args.insert(args.end(), {"--port", g.port()});
        return args;
    }

    TempDir sysfs, home, work;
    std::deque<Generator> generators;
    std::vector<uint8_t> data;
};

// Every line on standard error is korvo-cli's own or a generator's
// diagnostic line, prefixed by that generator's port (the shared file's
// reading, before any port, aside); none holds two.
void expectDiagnosticsPrefixed(const std::string &err, const std::vector<std::string> &ports)
{
    for (const std::string &line : lines(err)) {
        if (startsWith(line, "korvo-cli: ") || startsWith(line, "readFirmwareImage: "))
            continue;
        const auto own = std::find_if(ports.begin(), ports.end(),
                                      [&](const std::string &port) { return startsWith(line, port + ": "); });
        ASSERT_NE(own, ports.end()) << "a diagnostic line without its port: " << line;
        // A line may name its own port again, never another generator's.
        for (const std::string &port : ports) {
            if (port != *own) {
                EXPECT_EQ(line.find(port + ": "), std::string::npos) << "two lines in one: " << line;
            }
        }
    }
}

} // namespace

// Five generators: two that take the update, one pulled during the write,
// one silent, one whose bootloader never confirms the erase. Each row and
// record says its own truth; the two that took it hold the image byte for
// byte; each generator's diagnostic lines carry its port.
TEST_F(Fleet, FirmwareOnFivePortsEachRunSaysItsOwnTruth)
{
    Generator &good1 = addGenerator();
    Generator &pulled = addGenerator({"--boot-hangup-write=3"});
    Generator &silent = addGenerator({"--fault", "silent"});
    Generator &eraseHangs = addGenerator({"--boot-erase-hang"});
    Generator &good2 = addGenerator();
    const std::string hex = firmwareFile(5000);

    std::vector<std::string> args{"-v", "firmware"};
    const std::vector<std::string> ports = portArgs();
    args.insert(args.end(), ports.begin(), ports.end());
    args.insert(args.end(), {"--report", reportPath(), hex});
    CliProcess cli(args, env(), work.path());
    ASSERT_EQ(cli.wait(240000), 1) << cli.out() << cli.err();
    const std::string out = cli.out(), err = cli.err();

    const struct {
        Generator &g;
        const char *outcome;
        const char *state;
        int status;
        bool verified;
    } cases[] = {
        {good1, "done", "The generator runs the new firmware.", 0, true},
        {pulled, "device-failed", "The generator is waiting in its bootloader; its flash is erased and partly written.",
         1, false},
        {silent, "device-failed", "Neither the generator nor its bootloader answered; this run changed nothing on it.",
         1, false},
        {eraseHangs, "device-failed", "The generator is waiting in its bootloader; its flash may be partly erased.", 1,
         false},
        {good2, "done", "The generator runs the new firmware.", 0, true},
    };
    const std::vector<QJsonObject> all = records();
    EXPECT_EQ(all.size(), 5u);
    std::vector<std::string> names;
    for (const auto &c : cases) {
        const std::string &port = c.g.port();
        names.push_back(port);
        const std::string row = summaryRow(out, port);
        EXPECT_NE(row.find(std::string("  ") + c.outcome + "  "), std::string::npos) << row;
        EXPECT_NE(row.find(c.state), std::string::npos) << row;

        const QJsonObject r = recordOf(all, port);
        EXPECT_EQ(r.value("job").toString(), "firmware");
        EXPECT_TRUE(r.value("position").isNull());
        EXPECT_EQ(r.value("file").toString().toStdString(), hex);
        EXPECT_EQ(r.value("sha256").toString(), sha256(hex));
        EXPECT_EQ(r.value("outcome").toString().toStdString(), c.outcome) << port;
        EXPECT_EQ(r.value("exit_status").toInt(-1), c.status) << port;
        EXPECT_EQ(r.value("state").toString().toStdString(), c.state) << port;
        EXPECT_EQ(r.value("verified").toBool(!c.verified), c.verified) << port;
        EXPECT_EQ(r.value("cause").toString().isEmpty(), c.status == 0) << port;
        const QDateTime start = QDateTime::fromString(r.value("start").toString(), Qt::ISODateWithMs);
        const QDateTime end = QDateTime::fromString(r.value("end").toString(), Qt::ISODateWithMs);
        ASSERT_TRUE(start.isValid() && end.isValid()) << port;
        EXPECT_EQ(start.timeSpec(), Qt::UTC);
        EXPECT_LE(start, end);
        EXPECT_TRUE(r.value("start").toString().endsWith("Z"));
        // The generator's own lines reach its own prefix.
        EXPECT_NE(err.find(port + ": exit status " + std::to_string(c.status) + "\n"), std::string::npos) << err;
    }
    for (Generator *g : {&good1, &good2}) {
        const QJsonObject r = recordOf(all, g->port());
        EXPECT_EQ(r.value("bytes_written").toInt(), 5000);
        EXPECT_EQ(r.value("erased").toString(), "pages 0-4");
        EXPECT_EQ(r.value("erased_count").toInt(), 5);
        ASSERT_TRUE(g->sim->waitForLog("now running the generator", 5000)) << g->sim->log();
        EXPECT_TRUE(g->dump->read("flash.bin") ==
                    bootsim::flashAfter(bootsim::oldFlash(), {{bootsim::FlashBase, data}}))
            << g->port();
    }
    const QJsonObject cut = recordOf(all, pulled.port());
    EXPECT_GT(cut.value("bytes_written").toInt(), 0);
    EXPECT_LT(cut.value("bytes_written").toInt(), 5000);
    EXPECT_EQ(cut.value("erased").toString(), "pages 0-4");
    for (Generator *g : {&silent, &eraseHangs}) {
        EXPECT_EQ(recordOf(all, g->port()).value("bytes_written").toInt(-1), 0);
        EXPECT_EQ(recordOf(all, g->port()).value("erased").toString(), "");
    }
    // The silent generator's bootloader search is its own, and nobody else's.
    EXPECT_NE(err.find(silent.port() + ": the generator does not answer on " + silent.port()), std::string::npos)
        << err;
    EXPECT_EQ(err.find(good1.port() + ": the generator does not answer"), std::string::npos) << err;
    expectDiagnosticsPrefixed(err, names);
    // The failures' lines, each with its cause and the way on.
    EXPECT_NE(err.find("korvo-cli: " + eraseHangs.port() + ": the bootloader did not acknowledge the flash erase"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Run 'korvo-cli firmware --bootloader --port " + eraseHangs.port() + " " + hex +
                       "' to finish the update."),
              std::string::npos)
        << err;
}

// The picture is decoded and converted once; each generator's slot gets it
// byte for byte, and one whose generator falls silent at a block says its
// position holds an incomplete picture. One port is reached through
// ser2net's RFC 2217 accepter.
TEST_F(Fleet, PatternOnThreePortsOneBehindRfc2217AndOneFallingSilent)
{
    Generator &local = addGenerator();
    Generator &silentAtBlock = addGenerator({"--fault", "stop-at-block=300"});
    Generator &remote = addGenerator();
    Ser2NetBridge bridge(remote.port(), {"chardelay: false"}, Ser2NetBridge::Accepter::Rfc2217);
    ASSERT_TRUE(bridge.ok()) << "is ser2net installed? (scripts/setup.sh)\n" << bridge.log();

    QImage picture(640, 360, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgb(x % 256, y % 256, (x * y) % 256));
    const std::string path = work.file("chart.png");
    ASSERT_TRUE(picture.save(QString::fromStdString(path), "PNG"));

    CliProcess cli({"pattern", "--port", local.port(), "--port", silentAtBlock.port(), "--port", bridge.portName(),
                    "--position", "4", "--report", reportPath(), path},
                   env(), work.path());
    ASSERT_EQ(cli.wait(280000), 1) << cli.out() << cli.err();
    const std::string out = cli.out();
    EXPECT_EQ(lines(out).front(), "chart.png: 640 x 360, scaled to 1920 x 1080, to pattern position 4");

    const QImage sent = toPatternImage(fitPatternImage(picture));
    const std::vector<uint8_t> pixels(sent.constBits(), sent.constBits() + sent.sizeInBytes());
    const QImage preview = toLcdPreview(sent);
    const std::vector<uint8_t> previewBytes(preview.constBits(), preview.constBits() + preview.sizeInBytes());
    const std::vector<QJsonObject> all = records();
    ASSERT_EQ(all.size(), 3u);
    for (const auto &c : {std::make_pair(&local, local.port()), std::make_pair(&remote, bridge.portName())}) {
        ASSERT_TRUE(c.first->sim->waitForLog("preview received", 5000)) << c.first->sim->log();
        EXPECT_TRUE(c.first->dump->read("pattern-04.rgb") == pixels) << c.second;
        EXPECT_TRUE(c.first->dump->read("preview-7872.rgb565") == previewBytes) << c.second;
        const QJsonObject r = recordOf(all, c.second);
        EXPECT_EQ(r.value("outcome").toString(), "done");
        EXPECT_EQ(r.value("state").toString(), "Pattern position 4 holds the new picture.");
        EXPECT_EQ(r.value("position").toInt(), 4);
        EXPECT_EQ(r.value("bytes_written").toDouble(), double(pixels.size() + previewBytes.size()));
        EXPECT_EQ(r.value("erased").toString(), "pattern position 4");
        EXPECT_NE(summaryRow(out, c.second).find("Pattern position 4 holds the new picture."), std::string::npos);
    }
    const QJsonObject r = recordOf(all, silentAtBlock.port());
    EXPECT_EQ(r.value("outcome").toString(), "device-failed");
    EXPECT_EQ(r.value("exit_status").toInt(), 1);
    EXPECT_EQ(r.value("state").toString(), "Pattern position 4 holds an incomplete picture.");
    EXPECT_EQ(r.value("bytes_written").toInt(), 300 * 256);
    EXPECT_NE(summaryRow(out, silentAtBlock.port()).find("Pattern position 4 holds an incomplete picture."),
              std::string::npos)
        << out;
}

// A port named twice, a link and the terminal it points to, or a device
// server by two names would have two runs talk to one generator: refused
// before anything is sent.
TEST_F(Fleet, TwoNamesOfOneDeviceAreRefusedBeforeAnythingIsSent)
{
    // --verbose: every frame a generator hears is in its log.
    Generator &g = addGenerator({"--verbose"});
    Generator &other = addGenerator({"--verbose"});
    const std::string link = work.file("korvo-link");
    ASSERT_EQ(::symlink(g.port().c_str(), link.c_str()), 0);
    const std::string hex = firmwareFile(1000);
    const struct {
        std::vector<std::string> ports;
        std::string err;
    } cases[] = {
        {{g.port(), other.port(), g.port()},
         "korvo-cli: " + g.port() + " and " + g.port() +
             " are one port: give each generator's port once. No generator was changed.\n"},
        {{link, other.port(), g.port()},
         "korvo-cli: " + link + " and " + g.port() +
             " reach the same device: give each generator's port once. No generator was changed.\n"},
        // One device server by its name and by its address (nothing listens
        // there: nothing is sent to either).
        {{"localhost:4001", other.port(), "rfc2217://127.0.0.1:4001"},
         "korvo-cli: localhost:4001 and rfc2217://127.0.0.1:4001 reach the same device: give each generator's port "
         "once. No generator was changed.\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"firmware"};
        for (const std::string &port : c.ports)
            args.insert(args.end(), {"--port", port});
        args.insert(args.end(), {"--report", reportPath(), hex});
        CliProcess cli(args, env(), work.path());
        EXPECT_EQ(cli.wait(), 2);
        EXPECT_EQ(cli.err(), c.err);
    }
    EXPECT_EQ(readFile(reportPath()), "");
    // Neither generator heard a frame.
    for (Generator *sim : {&g, &other})
        EXPECT_EQ(sim->sim->log().find("frame"), std::string::npos) << sim->sim->log();
}

// A file that cannot be used is refused once, before any port is opened:
// the port that does not exist is never tried.
TEST_F(Fleet, ABadFileIsRefusedOnceBeforeAnyPortIsOpened)
{
    Generator &g = addGenerator({"--verbose"});
    const std::string bad = work.file("bad.hex");
    std::ofstream(bad) << ":10000000FFFFFFFF\n";
    CliProcess cli({"firmware", "--port", work.file("no-such-port"), "--port", g.port(), "--report", reportPath(), bad},
                   env(), work.path());
    EXPECT_EQ(cli.wait(), 3);
    EXPECT_EQ(cli.err(), "korvo-cli: bad.hex: line 1: record shorter than its byte count. The generator is unchanged.\n");
    EXPECT_EQ(cli.out(), "");
    EXPECT_EQ(g.sim->log().find("frame"), std::string::npos) << g.sim->log();
    // One record per named port, each saying the file was refused.
    const std::vector<QJsonObject> all = records();
    ASSERT_EQ(all.size(), 2u);
    for (const QJsonObject &r : all) {
        EXPECT_EQ(r.value("outcome").toString(), "refused");
        EXPECT_EQ(r.value("exit_status").toInt(), 3);
        EXPECT_EQ(r.value("state").toString(), "The generator is unchanged.");
    }
}

// Ctrl-C stops every run at its next block; each generator's row says
// where it is left, and each slot holds only whole blocks of the picture.
TEST_F(Fleet, CtrlCStopsEveryRunAndEachSaysWhereItIsLeft)
{
    for (int i = 0; i < 3; ++i)
        addGenerator({"--pace", "115200"});
    const std::string path = work.file("grey.bin");
    std::ofstream(path, std::ios::binary) << std::string(1920 * 1080 * 3, '\x55');
    std::vector<std::string> args{"pattern", "--position", "2", "--report", reportPath()};
    const std::vector<std::string> ports = portArgs();
    args.insert(args.end(), ports.begin(), ports.end());
    args.push_back(path);
    CliProcess cli(args, env(), work.path());
    for (const Generator &g : generators)
        ASSERT_TRUE(cli.waitForOutput(g.port() + ": uploading the picture: 0 %", 60000)) << cli.out() << cli.err();
    ::kill(cli.pid(), SIGINT);
    ASSERT_EQ(cli.wait(60000), 130) << cli.out() << cli.err();
    const std::vector<QJsonObject> all = records();
    ASSERT_EQ(all.size(), 3u);
    for (const Generator &g : generators) {
        const std::string row = summaryRow(cli.out(), g.port());
        EXPECT_NE(row.find("  stopped  Pattern position 2 holds an incomplete picture."), std::string::npos) << row;
        const QJsonObject r = recordOf(all, g.port());
        EXPECT_EQ(r.value("outcome").toString(), "stopped");
        EXPECT_EQ(r.value("exit_status").toInt(), 130);
        EXPECT_EQ(r.value("bytes_written").toInt() % 256, 0);
        EXPECT_GT(r.value("bytes_written").toInt(), 0);
        EXPECT_NE(cli.err().find("korvo-cli: " + g.port() +
                                 ": stopped by Ctrl-C. Pattern position 2 holds an incomplete picture."),
                  std::string::npos)
            << cli.err();
    }
}

// The exit status of several runs is the most serious of theirs: a device
// failure before a port that did not open, before a file too large for its
// generator, before a stop.
TEST_F(Fleet, TheExitStatusIsTheMostSeriousOfThePorts)
{
    Generator &good = addGenerator();
    Generator &silent = addGenerator({"--fault", "silent"});
    Generator &small = addGenerator({"--boot-part=f1-64"});
    const std::string missing = work.file("no-such-port");
    // 80 KiB: more than the small part's 64 KiB of flash.
    const std::string hex = firmwareFile(80 * 1024);
    const struct {
        std::vector<std::string> ports;
        int status;
    } cases[] = {
        {{good.port(), missing}, 4},
        {{missing, silent.port()}, 1},
        {{small.port(), missing}, 4},
        {{good.port(), small.port()}, 3},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"firmware"};
        for (const std::string &port : c.ports)
            args.insert(args.end(), {"--port", port});
        args.push_back(hex);
        CliProcess cli(args, env(), work.path());
        EXPECT_EQ(cli.wait(240000), c.status) << c.ports[0] << " " << c.ports[1] << "\n" << cli.out() << cli.err();
    }
}

// --all: every listed port whose generator answers; a silent one and a
// port that does not exist are left out.
TEST_F(Fleet, AllTakesEveryListedPortWhoseGeneratorAnswers)
{
    Generator &a = addGenerator();
    Generator &silent = addGenerator({"--fault", "silent", "--boot-no-sync"});
    Generator &b = addGenerator();
    const std::string hex = firmwareFile(2000);
    CliProcess cli({"firmware", "--all", "--report", reportPath(), hex}, env(), work.path());
    ASSERT_EQ(cli.wait(240000), 0) << cli.out() << cli.err();
    EXPECT_NE(cli.out().find("2 generators: " + a.port() + ", " + b.port() + "\n"), std::string::npos) << cli.out();
    EXPECT_EQ(summaryRow(cli.out(), silent.port()), "");
    EXPECT_EQ(records().size(), 2u);
    for (Generator *g : {&a, &b}) {
        ASSERT_TRUE(g->sim->waitForLog("now running the generator", 5000)) << g->sim->log();
        EXPECT_TRUE(g->dump->read("flash.bin") ==
                    bootsim::flashAfter(bootsim::oldFlash(), {{bootsim::FlashBase, data}}));
    }
}

// On a terminal, one live line per generator, redrawn in place.
TEST_F(Fleet, OnATerminalEachGeneratorHasALiveLine)
{
    // Paced, so that each transfer lasts a few redraws.
    addGenerator({"--pace", "115200"});
    addGenerator({"--pace", "115200"});
    const std::string hex = firmwareFile(20000);
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string screen;
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
            screen.append(buf, size_t(n));
    });
    std::vector<std::string> args{"firmware"};
    const std::vector<std::string> ports = portArgs();
    args.insert(args.end(), ports.begin(), ports.end());
    args.push_back(hex);
    {
        CliProcess cli(args, env(), work.path(), slave);
        ::close(slave);
        EXPECT_EQ(cli.wait(), 0) << cli.err();
    }
    reader.join();
    ::close(master);
    // The two lines are drawn again from their first: the cursor goes up two.
    EXPECT_NE(screen.find("\x1b[2A"), std::string::npos) << screen;
    // Each drawn line: its port (padded to the longest), then what it does.
    const auto drawn = [&screen](const std::string &port, const std::string &what) {
        for (size_t at = 0; (at = screen.find("\x1b[2K" + port + " ", at)) != std::string::npos; ++at) {
            const size_t text = screen.find_first_not_of(' ', at + 4 + port.size());
            if (text != std::string::npos && screen.compare(text, what.size(), what) == 0)
                return true;
        }
        return false;
    };
    for (const Generator &g : generators) {
        EXPECT_TRUE(drawn(g.port(), "writing the flash   ")) << screen;
        EXPECT_TRUE(drawn(g.port(), "verifying the flash   ")) << screen;
        EXPECT_TRUE(drawn(g.port(), "done  ")) << screen;
    }
}

// --station: each generator that appears (a link made in the watched folder
// of ports) is updated once; one whose erase fails is not tried again by
// itself, and its line says what to do; plugged out and in, a generator is
// updated again. Ctrl-C ends it with the summary.
TEST_F(Fleet, StationUpdatesEachGeneratorThatAppearsOnce)
{
    Generator &good = addGenerator();
    Generator &eraseHangs = addGenerator({"--boot-erase-hang"});
    const std::string hex = firmwareFile(3000);
    TempDir links;
    auto vars = env();
    vars["KORVO_VIRTUAL_PORTS"] = "";
    vars["KORVO_PORT_DIR"] = links.path();
    CliProcess cli({"firmware", "--station", "--report", reportPath(), hex}, vars, work.path());
    ASSERT_TRUE(cli.waitForOutput("Ctrl-C ends.\n", 20000)) << cli.err();

    const std::string one = links.file("COM5"), two = links.file("COM6");
    ASSERT_EQ(::symlink(good.port().c_str(), one.c_str()), 0);
    ASSERT_TRUE(cli.waitForOutput(one + ": a generator appeared: updating its firmware\n", 20000)) << cli.out();
    ASSERT_TRUE(cli.waitForOutput(one + ": done in ", 60000)) << cli.out() << cli.err();
    ASSERT_EQ(::symlink(eraseHangs.port().c_str(), two.c_str()), 0);
    ASSERT_TRUE(cli.waitForOutput(two + ": device-failed: the bootloader did not acknowledge the flash erase", 60000))
        << cli.out() << cli.err();
    EXPECT_TRUE(cli.waitForOutput("its flash may be partly erased. Leave it switched on and plug its cable out and in "
                                  "again: the station finishes the update.\n",
                                  1000))
        << cli.out();
    // Plugged out and in: updated again.
    ASSERT_EQ(::unlink(one.c_str()), 0);
    ASSERT_TRUE(cli.waitForOutput(one + ": unplugged\n", 20000)) << cli.out();
    ASSERT_EQ(::symlink(good.port().c_str(), one.c_str()), 0);
    ASSERT_TRUE(waitForCount(cli, one + ": done in ", 2, 60000)) << cli.out();
    // Nothing is tried again by itself.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ::kill(cli.pid(), SIGINT);
    ASSERT_EQ(cli.wait(30000), 1) << cli.out() << cli.err();
    const std::string out = cli.out();
    EXPECT_EQ(count(out, "a generator appeared"), 3u) << out;
    const std::vector<QJsonObject> all = records();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].value("port").toString().toStdString(), one);
    EXPECT_EQ(all[0].value("outcome").toString(), "done");
    EXPECT_EQ(all[1].value("port").toString().toStdString(), two);
    EXPECT_EQ(all[1].value("outcome").toString(), "device-failed");
    EXPECT_EQ(all[2].value("outcome").toString(), "done");
    EXPECT_NE(summaryRow(out, two).find("device-failed"), std::string::npos) << out;
    EXPECT_TRUE(good.dump->read("flash.bin") == bootsim::flashAfter(bootsim::oldFlash(), {{bootsim::FlashBase, data}}));
}

// One port with --report: the same record.
TEST_F(Fleet, ASinglePortRunWritesItsRecordToo)
{
    Generator &g = addGenerator();
    const std::string hex = firmwareFile(1500);
    CliProcess cli({"firmware", "--no-verify", "--port", g.port(), "--report", reportPath(), hex}, env(), work.path());
    ASSERT_EQ(cli.wait(), 0) << cli.err();
    // A second run appends its line.
    CliProcess again({"firmware", "--port", work.file("no-such-port"), "--report", reportPath(), hex}, env(),
                     work.path());
    ASSERT_EQ(again.wait(), 4) << again.err();
    const std::vector<QJsonObject> all = records();
    ASSERT_EQ(all.size(), 2u);
    const QJsonObject &r = all[0];
    EXPECT_EQ(r.value("port").toString().toStdString(), g.port());
    EXPECT_EQ(r.value("outcome").toString(), "done");
    EXPECT_EQ(r.value("state").toString(), "The generator runs the new firmware; its flash was not read back.");
    EXPECT_FALSE(r.value("verified").toBool(true));
    EXPECT_EQ(r.value("bytes_written").toInt(), 1500);
    EXPECT_EQ(r.value("erased").toString(), "pages 0-1");
    EXPECT_EQ(r.value("sha256").toString(), sha256(hex));
    // The keys in their documented order.
    const std::string line = lines(readFile(reportPath()))[0];
    size_t at = 0;
    for (const char *key : {"port", "job", "position", "file", "sha256", "outcome", "exit_status", "state", "cause",
                            "start", "end", "bytes_written", "erased", "erased_count", "verified"}) {
        const size_t found = line.find(std::string("\"") + key + "\":", at);
        ASSERT_NE(found, std::string::npos) << key << " in " << line;
        at = found;
    }
    const QJsonObject &failed = all[1];
    EXPECT_EQ(failed.value("outcome").toString(), "port-failed");
    EXPECT_EQ(failed.value("exit_status").toInt(), 4);
    EXPECT_EQ(failed.value("cause").toString().toStdString(), work.file("no-such-port") + ": no such port");
    EXPECT_EQ(failed.value("state").toString(), "The generator is unchanged.");
}

// A second Ctrl-C quits at once, with a line for each generator that says
// where it is left.
TEST_F(Fleet, ASecondCtrlCQuitsWithEachGeneratorsState)
{
    for (int i = 0; i < 2; ++i)
        addGenerator({"--pace", "115200"});
    const std::string path = work.file("grey.bin");
    std::ofstream(path, std::ios::binary) << std::string(1920 * 1080 * 3, '\x33');
    std::vector<std::string> args{"pattern", "--position", "6"};
    const std::vector<std::string> ports = portArgs();
    args.insert(args.end(), ports.begin(), ports.end());
    args.push_back(path);
    CliProcess cli(args, env(), work.path());
    for (const Generator &g : generators)
        ASSERT_TRUE(cli.waitForOutput(g.port() + ": uploading the picture: 0 %", 60000)) << cli.out() << cli.err();
    ::kill(cli.pid(), SIGINT);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (cli.err().find("stopping at the next block") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(cli.pid(), SIGINT);
    ASSERT_EQ(cli.wait(20000), 130) << cli.err();
    const std::string err = cli.err();
    const size_t quit = err.find("korvo-cli: quit by a second Ctrl-C. ");
    ASSERT_NE(quit, std::string::npos) << err;
    for (const Generator &g : generators)
        EXPECT_NE(err.find(g.port() + ": Pattern position 6 holds an incomplete picture.", quit), std::string::npos)
            << err;
}

// The options of several generators, given in ways that cannot be meant.
TEST_F(Fleet, UsageErrorsOfSeveralGeneratorsExitWithTwo)
{
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"firmware", "--all", "--port", "COM3", "fw.hex"},
         "korvo-cli: --all and --port cannot go together; try 'korvo-cli firmware --help'\n"},
        {{"pattern", "--station", "--all", "--position", "1", "p.png"},
         "korvo-cli: --station and --all cannot go together; try 'korvo-cli pattern --help'\n"},
        {{"firmware", "--station", "--port", "COM3", "fw.hex"},
         "korvo-cli: --station and --port cannot go together; try 'korvo-cli firmware --help'\n"},
        {{"firmware", "--all", "--all", "fw.hex"}, "korvo-cli: --all given twice; try 'korvo-cli firmware --help'\n"},
        {{"firmware", "--all=yes", "fw.hex"}, "korvo-cli: --all takes no value; try 'korvo-cli firmware --help'\n"},
        {{"firmware", "--port", "COM3", "--report", "a.jsonl", "--report", "b.jsonl", "fw.hex"},
         "korvo-cli: --report given twice; try 'korvo-cli firmware --help'\n"},
        {{"firmware", "--port", "COM3", "--report=", "fw.hex"},
         "korvo-cli: --report needs a file name; try 'korvo-cli firmware --help'\n"},
        {{"probe", "--all"}, "korvo-cli: probe takes no --all; try 'korvo-cli probe --help'\n"},
        {{"ports", "--report", "a.jsonl"}, "korvo-cli: ports takes no --report; try 'korvo-cli ports --help'\n"},
        {{"probe", "--port", "COM3", "--port", "COM4"}, "korvo-cli: --port given twice; try 'korvo-cli probe --help'\n"},
    };
    for (const auto &c : cases) {
        CliProcess cli(c.args, env(), work.path());
        EXPECT_EQ(cli.wait(), 2) << c.err;
        EXPECT_EQ(cli.err(), c.err);
        EXPECT_EQ(cli.out(), "");
    }
    // A report that cannot be written is said before any port is opened
    // (the system's reason in its own words).
    const std::string report = work.file("no-such-folder/r.jsonl");
    CliProcess cli({"firmware", "--port", work.file("no-such-port"), "--report", report, "fw.hex"}, env(), work.path());
    EXPECT_EQ(cli.wait(), 2);
    const std::string err = cli.err();
    EXPECT_TRUE(startsWith(err, "korvo-cli: cannot write the report " + report + ": ")) << err;
    EXPECT_NE(err.find(". No generator was changed.\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("no such port"), std::string::npos) << err;
}
