// The records of runs as JSON Lines: the writer's strings read back by an
// independent JSON reader (Qt's), the fields a state gives, the times, the
// file written from many threads at once; and the device a port name
// reaches, which tells two names of one generator apart from two generators.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <pty.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include "PortOpen.h"
#include "RunRecord.h"
#include "TempDir.h"

namespace {

// A parse error counts as a test failure but does not stop the caller. A text that is broken, or
// is not an object, comes back as an empty object, so the caller's own look-ups then fail too. The
// reader takes exactly one document, so two records run together on one line are also an error.
QJsonObject parsed(const std::string &line)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line << ": " << error.errorString().toStdString();
    return doc.object();
}

} // namespace

// Any text (control characters, quotes, backslashes, letters beyond the
// BMP) comes back from a JSON reader as it went in.
RC_GTEST_PROP(JsonLine, AnyTextReadsBackAsItWasWritten, ())
{
    // The upper bounds are exclusive: 0x110000 lets in code points up to 0x10FFFF. The gap from
    // 0xD800 to 0xDFFF leaves out the surrogates, which are not characters by themselves and could
    // not survive the way through UTF-8. The short list of quotes, backslash and line ends makes
    // the characters that need escaping turn up often.
    const auto codePoints = *rc::gen::container<std::vector<uint32_t>>(rc::gen::oneOf(
        rc::gen::inRange<uint32_t>(0, 0x80), rc::gen::element<uint32_t>('"', '\\', '\n', '\r', '\t', 0x7f),
        rc::gen::inRange<uint32_t>(0x80, 0xD800), rc::gen::inRange<uint32_t>(0xE000, 0x110000)));
    // The length is passed because a generated 0 would otherwise end the text early. A code point
    // beyond the BMP becomes two QChars, so n below counts code points, not text.size().
    const QString text = QString::fromUcs4(codePoints.data(), int(codePoints.size()));
    JsonLine line;
    line.field("text", text).field("n", static_cast<long long>(codePoints.size())).field("ok", true).null("none");
    const std::string written = line.text();
    // In JSON Lines a raw line end would cut the record in two, so one inside the text has to be
    // written as an escape.
    RC_ASSERT(written.find('\n') == std::string::npos);
    const QJsonObject object = parsed(written);
    RC_ASSERT(object.value(QStringLiteral("text")).toString() == text);
    RC_ASSERT(object.value(QStringLiteral("n")).toInt() == int(codePoints.size()));
    RC_ASSERT(object.value(QStringLiteral("ok")).toBool());
    // A missing key reads as undefined, for which isNull() is false, so this also proves that the
    // key was written.
    RC_ASSERT(object.value(QStringLiteral("none")).isNull());
}

// What a record says was erased, for each state a run can end in.
TEST(RunRecord, ErasedFollowsWhatTheRunConfirmed)
{
    // The units and count are what the run reports; the last two columns are what the record must
    // make of them. FlashErased with "pages 0-63" and 64 passes both on, while FlashErased without
    // units becomes "the whole flash" with count 0. A pattern row reports no units, yet once its
    // erase is confirmed it gives "pattern position 7" and 1.
    const struct {
        RunRecord::Job job;
        GeneratorState state;
        QString units;
        unsigned count;
        QString erased;
        unsigned erasedCount;
    } cases[] = {
        {RunRecord::Job::Firmware, GeneratorState::Untouched, QString(), 0, QString(), 0},
        {RunRecord::Job::Firmware, GeneratorState::FlashMaybeErased, QString(), 0, QString(), 0},
        {RunRecord::Job::Firmware, GeneratorState::FlashErased, QStringLiteral("pages 0-63"), 64,
         QStringLiteral("pages 0-63"), 64},
        {RunRecord::Job::Firmware, GeneratorState::FlashErased, QString(), 0, QStringLiteral("the whole flash"), 0},
        {RunRecord::Job::Firmware, GeneratorState::FirmwareUpdated, QStringLiteral("sector 5"), 1,
         QStringLiteral("sector 5"), 1},
        {RunRecord::Job::Firmware, GeneratorState::RunsFirmware, QString(), 0, QString(), 0},
        {RunRecord::Job::Pattern, GeneratorState::PatternEraseUnconfirmed, QString(), 0, QString(), 0},
        {RunRecord::Job::Pattern, GeneratorState::PatternIncomplete, QString(), 0,
         QStringLiteral("pattern position 7"), 1},
        {RunRecord::Job::Pattern, GeneratorState::PatternInstalled, QString(), 0,
         QStringLiteral("pattern position 7"), 1},
    };
    for (const auto &c : cases) {
        RunRecord record;
        record.job = c.job;
        // -1 means no position, which the JSON must show as null rather than as a number.
        record.position = c.job == RunRecord::Job::Pattern ? 7 : -1;
        record.result.state = c.state;
        record.result.erasedUnits = c.units;
        record.result.erasedCount = c.count;
        record.result.position = record.position;
        EXPECT_EQ(record.erased(), c.erased) << int(c.state);
        EXPECT_EQ(record.erasedCount(), c.erasedCount) << int(c.state);
        const QJsonObject object = parsed(record.jsonLine());
        // toString() gives an empty string for null as well as for a missing key, so the rows with
        // nothing erased accept either.
        EXPECT_EQ(object.value("erased").toString(), c.erased);
        EXPECT_EQ(object.value("state").toString(), record.result.stateText());
        if (c.job == RunRecord::Job::Pattern)
            EXPECT_EQ(object.value("position").toInt(), 7);
        else
            EXPECT_TRUE(object.value("position").isNull());
    }
}

// The rows cover the epoch, where the milliseconds still need three digits, an ordinary time, and
// the last millisecond before a leap day: 951782399999 must stay 2000-02-28T23:59:59.999Z and not
// be rounded up to the 29th.
TEST(RunRecord, TimesAreUtcIsoWithMilliseconds)
{
    using namespace std::chrono;
    const struct {
        system_clock::time_point time;
        QString text;
    } cases[] = {
        {system_clock::time_point(), QStringLiteral("1970-01-01T00:00:00.000Z")},
        {system_clock::time_point(milliseconds(1830634200123LL)), QStringLiteral("2028-01-04T21:30:00.123Z")},
        {system_clock::time_point(milliseconds(951782399999LL)), QStringLiteral("2000-02-28T23:59:59.999Z")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(utcTimestamp(c.time), c.text);
}

// Runs on many threads end at once: every line in the file is one whole record.
TEST(RunRecordFile, LinesOfManyThreadsStayWhole)
{
    TempDir dir;
    RunRecordFile file;
    ASSERT_TRUE(file.open(QString::fromStdString(dir.file("report.jsonl"))));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The one file object is shared by reference, but t is copied, because the loop changes it
        // while the threads run.
        threads.emplace_back([&file, t] {
            for (int i = 0; i < 200; ++i) {
                RunRecord record;
                record.port = QStringLiteral("/dev/ttyUSB%1").arg(t);
                // The cause grows from 0 to 199 characters, so the lines differ in length and a
                // piece of one written into another would not parse.
                record.result.cause = QString(i, QLatin1Char('x'));
                ASSERT_TRUE(file.write(record));
            }
        });
    }
    // The text is read only after all writers have ended, but with the file still open, so write()
    // must not hold lines back until closing.
    for (std::thread &thread : threads)
        thread.join();
    const std::string text = dir.readText("report.jsonl");
    size_t lines = 0;
    // Only text closed by a line end counts as a line. The key "verified" must be there even in a
    // record that never set it; a torn line parses to an empty object and lacks it.
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++lines)
        EXPECT_TRUE(parsed(text.substr(start, end - start)).contains("verified"));
    EXPECT_EQ(lines, 1600u);

    RunRecordFile nowhere;
    // Unlike RunLog, opening a report does not make the missing folder; it fails and leaves a
    // reason in problem().
    EXPECT_FALSE(nowhere.open(QString::fromStdString(dir.file("no-such-folder/report.jsonl"))));
    EXPECT_FALSE(nowhere.problem().isEmpty());
}

// Two names of one device share an identity; two devices none.
TEST(PortIdentity, NamesOfOneDeviceAreOne)
{
    TempDir dir;
    // Both ends stay open until the names have been compared, as a terminal's device name goes
    // away once its master is closed.
    int master[2], slave[2];
    ASSERT_EQ(::openpty(&master[0], &slave[0], nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(::openpty(&master[1], &slave[1], nullptr, nullptr, nullptr), 0);
    // ttyname() may reuse one static buffer, so each name is copied into its QByteArray before the
    // next call can overwrite it.
    const QByteArray one = QByteArray(ttyname(slave[0])), two = QByteArray(ttyname(slave[1]));
    const std::string link = dir.file("COM7"), linkToLink = dir.file("COM8");
    ASSERT_EQ(::symlink(one.constData(), link.c_str()), 0);
    ASSERT_EQ(::symlink(link.c_str(), linkToLink.c_str()), 0);
    // The network rows show what counts: the rfc2217 prefix and the case of the host do not, the
    // port number does. 4001 and 4002 on one host are two devices.
    const struct {
        QByteArray a, b;
        bool same;
    } cases[] = {
        {one, one, true},
        {one, QByteArray::fromStdString(link), true},
        {QByteArray::fromStdString(linkToLink), one, true},
        {one, two, false},
        {QByteArray::fromStdString(link), two, false},
        // A name that does not resolve is compared as text, in lower case.
        {"rfc2217://Rack-7.invalid:4001", "rack-7.invalid:4001", true},
        {"rfc2217://10.0.0.7:4001", "10.0.0.7:4002", false},
        {"10.0.0.5:2000", "10.0.0.6:2000", false},
        // One device server by its name and by its address.
        {"localhost:4001", "127.0.0.1:4001", true},
        {"rfc2217://LOCALHOST:4001", "127.0.0.1:4001", true},
        {"localhost:4001", "127.0.0.1:4002", false},
        {QByteArray::fromStdString(dir.file("gone-a")), QByteArray::fromStdString(dir.file("gone-b")), false},
    };
    // A name can have several identities, such as a host's text and its addresses. Two names mean
    // one device as soon as the lists have a single entry in common, whatever the order.
    auto share = [](const std::vector<QByteArray> &a, const std::vector<QByteArray> &b) {
        return std::any_of(a.begin(), a.end(),
                           [&b](const QByteArray &x) { return std::find(b.begin(), b.end(), x) != b.end(); });
    };
    for (const auto &c : cases)
        EXPECT_EQ(share(portIdentities(c.a), portIdentities(c.b)), c.same)
            << c.a.constData() << " / " << c.b.constData();
    for (int i = 0; i < 2; ++i) {
        ::close(master[i]);
        ::close(slave[i]);
    }
}
