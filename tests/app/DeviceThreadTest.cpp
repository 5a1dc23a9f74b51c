// The wizard's device thread and its progress report across threads.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include "BarWizard.h"
#include "Capture.h"
#include "DeviceThread.h"
#include "Logging.h"
#include "MagicLabel.h"
#include "Progress.h"

namespace {

bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 5000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition() && clock.elapsed() < timeoutMs)
        QTest::qWait(5);
    return condition();
}

} // namespace

TEST(DeviceThread, RunsWorkOffTheGuiThreadAndDoneOnIt)
{
    DeviceThread device;
    QSignalSpy idle(&device, &DeviceThread::idle);
    std::atomic<bool> release{false};
    std::atomic<QThread *> workThread{nullptr};
    QThread *doneThread = nullptr;
    bool busyInDone = false;

    ASSERT_TRUE(device.start(
        [&] {
            workThread = QThread::currentThread();
            while (!release.load())
                std::this_thread::yield();
        },
        [&] {
            doneThread = QThread::currentThread();
            busyInDone = device.busy();
        }));
    EXPECT_TRUE(device.busy());
    // One operation at a time.
    EXPECT_FALSE(device.start([] {}, [] {}));
    // The work runs; whatever the GUI thread has been sent so far is handled,
    // and done is not among it.
    ASSERT_TRUE(waitUntil([&] { return workThread.load() != nullptr; }));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(doneThread, nullptr);

    release = true;
    ASSERT_TRUE(waitUntil([&] { return !device.busy(); }));
    EXPECT_NE(workThread.load(), QThread::currentThread());
    EXPECT_EQ(doneThread, QThread::currentThread());
    EXPECT_TRUE(busyInDone);
    EXPECT_EQ(idle.count(), 1);
    EXPECT_TRUE(device.start([] {}, [] {}));
    ASSERT_TRUE(waitUntil([&] { return !device.busy(); }));
}

TEST(DeviceThread, WaitTakesTheOperationOverWithoutItsDone)
{
    DeviceThread device;
    bool done = false;
    ASSERT_TRUE(device.start([] { QThread::msleep(100); }, [&] { done = true; }));
    device.wait();
    EXPECT_FALSE(device.busy());
    // The thread has ended: its end was sent to the GUI thread before wait()
    // returned. Handled now, it does not call done.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(done);
}

// Reports from the device thread reach the bar and the status line through
// the GUI thread's events; a stop request is the answer to every report.
TEST(Progress, ReportsFromAnotherThreadAndCarriesTheStop)
{
    BarWizard w;
    auto *label = new MagicLabel;
    w.wizard.page(3)->layout()->addWidget(label);
    label->registerAsField("bmStatus1", static_cast<QsPage *>(w.wizard.page(3)));
    Progress *progress = w.wizard.progress;
    bool answers[4] = {};

    std::thread worker([&] {
        progress->status(QStringLiteral("Erasing Flash"));
        answers[0] = progress->update(37.0);
        answers[1] = progress->phase(RunPhase::UploadPicture);
        progress->requestStop();
        answers[2] = progress->update(38.0);
        answers[3] = progress->phase(RunPhase::UploadPreview);
    });
    worker.join();
    // Nothing shown until the GUI thread handles its events.
    EXPECT_NE(w.bar->value(), 38);
    QCoreApplication::processEvents();
    EXPECT_EQ(w.bar->value(), 38);
    EXPECT_EQ(label->text(), QStringLiteral("Erasing Flash"));
    EXPECT_TRUE(answers[0]);
    EXPECT_TRUE(answers[1]);
    EXPECT_FALSE(answers[2]);
    EXPECT_FALSE(answers[3]);
    EXPECT_TRUE(progress->stopRequested());
    progress->clearStop();
    EXPECT_TRUE(progress->update(40.0));
}

// With a line handler the libraries' lines of an operation go to it from the
// operation's thread, not to the process's streams; the next operation
// without one prints to the streams again.
TEST(DeviceThread, GivesEachOperationTheDiagnosticScopeItWasGiven)
{
    DeviceThread device;
    std::mutex mutex;
    std::vector<std::pair<std::string, QThread *>> taken;
    device.setDiagnosticLines([&](const std::string &line) {
        std::lock_guard<std::mutex> lock(mutex);
        taken.emplace_back(line, QThread::currentThread());
    });
    std::atomic<QThread *> workThread{nullptr};
    bool done = false;
    const std::string printed = captureStdout([&] {
        ASSERT_TRUE(device.start(
            [&] {
                workThread = QThread::currentThread();
                diagnosticf(stdout, "res: 0x%02x\n", 0x79);
                diagnosticf(stdout, "unended");
            },
            [&] { done = true; }));
        ASSERT_TRUE(waitUntil([&] { return done; }));
    });
    EXPECT_EQ(printed, "");
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(taken.size(), 2u);
        EXPECT_EQ(taken[0].first, "res: 0x79");
        EXPECT_EQ(taken[1].first, "unended");
        EXPECT_EQ(taken[0].second, workThread.load());
    }

    device.setDiagnosticLines({});
    done = false;
    const std::string after = captureStdout([&] {
        ASSERT_TRUE(device.start([] { diagnosticf(stdout, "res: 0x1f\n"); }, [&] { done = true; }));
        ASSERT_TRUE(waitUntil([&] { return done; }));
    });
    EXPECT_EQ(after, "res: 0x1f\n");
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(taken.size(), 2u);
}
