// What the firmware and pattern page tests share: the simulated generator
// listed as the only serial port, chosen and verified as the serial port page
// leaves it, and page 3's status line and bar watched while a run changes
// them.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QProgressBar>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "DiagnosticLog.h"
#include "Korvo.h"
#include "KorvoIo.h"
#include "MagicLabel.h"
#include "QsPage.h"
#include "SIoWin.h"
#include "PortList.h"
#include "SimProcess.h"
#include "TempDir.h"

// Watches the window while page 3's status line shows one text: a timer
// ticks every 100 ms and asks the page to repaint; the ticks, the longest gap
// between two of them and the page's paints meanwhile are counted, and
// onTick runs at every counted tick.
class LiveWatch : public QObject {
public:
    // Whether the status must be text, or only begin with it (a status that
    // counts down while it lasts).
    enum Match { Exact, Prefix };

    LiveWatch(QWidget *page, MagicLabel *status, const QString &text, Match match = Exact)
        : page_(page)
    {
        page->installEventFilter(this);
        QObject::connect(status, &MagicLabel::ltextChanged, this, [this, text, match](const QString &s) {
            const bool was = watching;
            watching = match == Exact ? s == text : s.startsWith(text);
            if (watching && was)
                return; // the same wait, its status counted down
            if (watching)
                clock_.start();
            else if (clock_.isValid())
                ended = true;
        });
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            if (!watching)
                return;
            ++ticks;
            const qint64 now = clock_.elapsed();
            longestGap = std::max(longestGap, now - lastTick_);
            lastTick_ = now;
            page_->update();
            if (onTick)
                onTick();
        });
        timer_.start(100);
    }

    bool watching = false;
    bool ended = false;
    int ticks = 0;
    int paints = 0;
    qint64 longestGap = 0;
    std::function<void()> onTick;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (watching && event->type() == QEvent::Paint)
            ++paints;
        return false;
    }

private:
    QWidget *page_;
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 lastTick_ = 0;
};

class StepPageTest : public ::testing::Test {
protected:
    StepPageTest() { wizard.setDiagnostics(&log); }

    static constexpr const char *friendlyName = "Korvo simulated generator";

    // Starts the generator with a dump folder and simArgs, lists its terminal
    // as the only serial port and chooses it in the port combo.
    void startGenerator(const std::vector<std::string> &simArgs)
    {
        std::vector<std::string> args = {"--dump", dump.path()};
        args.insert(args.end(), simArgs.begin(), simArgs.end());
        sim = std::make_unique<SimProcess>(args);
        ASSERT_TRUE(sim->ok());

        qputenv("KORVO_SYSFS_ROOT", QByteArray::fromStdString(sysfs.path()));
        qputenv("KORVO_VIRTUAL_PORTS", QByteArray::fromStdString(sim->path() + "=" + friendlyName));
        wizard.ports = listSerialPorts();
        ASSERT_EQ(wizard.ports.size(), 1u);

        combo.addItem(QStringLiteral("Select Serial Port"));
        combo.addItem(QString::fromUtf8(friendlyName), QByteArray::fromStdString(sim->path()));
        combo.setCurrentIndex(1);
        wizard.portCombo = &combo;
    }

    // Opens the wizard's generator connection on port and keeps the port's
    // name, as Verify does.
    void connectTo(const std::string &port)
    {
        auto *serial = new SIoWin;
        ASSERT_TRUE(serial->open(port.c_str(), 3, 8, 2, 1));
        wizard.serialIo = serial;
        wizard.korvoIo = new KorvoIo(serial);
        wizard.verifiedPort = QByteArray::fromStdString(port);
    }

    // Adds page as page 3 and records every status text and bar value it shows.
    void watch(QsPage *page)
    {
        wizard.uploadPage = page;
        wizard.addSetupPage(page, 3);
        status = page->findChild<MagicLabel *>();
        bar = page->findChild<QProgressBar *>();
        ASSERT_NE(status, nullptr);
        ASSERT_NE(bar, nullptr);
        QObject::connect(status, &MagicLabel::ltextChanged, [this](const QString &s) { statuses << s; });
        QObject::connect(bar, &QProgressBar::valueChanged, [this](int v) { values << v; });
    }

    // The libraries' lines go to the diagnostics (and from there to the
    // test's standard error), where the failure messages find their causes.
    // Clicks Start and waits (handling events, as the wizard's event loop
    // would) until the run on the device thread has ended and the page has
    // shown its outcome.
    void clickStart()
    {
        wizard.startButton->click();
        waitForDevice();
    }

    void waitForDevice(int timeoutMs = 180000)
    {
        QElapsedTimer clock;
        clock.start();
        while (wizard.deviceBusy() && clock.elapsed() < timeoutMs)
            QTest::qWait(5);
        ASSERT_FALSE(wizard.deviceBusy()) << "the run did not end within " << timeoutMs << " ms";
    }

    // A successful run ends with a full bar and a complete page.
    void expectEndOfRun()
    {
        EXPECT_EQ(wizard.field(QStringLiteral("bmProgress")).toInt(), 100);
        EXPECT_EQ(bar->value(), 100);
        EXPECT_TRUE(wizard.uploadPage->isComplete());
    }

    // A failed run leaves the bar where the run stopped, not full.
    void expectBarShowsTheStop() const { EXPECT_LT(bar->value(), 100); }

    TempDir sysfs, dump, logDir;
    DiagnosticLog log{QString::fromStdString(logDir.file("korvo-setup.log"))};
    std::unique_ptr<SimProcess> sim;
    QStringList statuses;
    QList<int> values;
    QComboBox combo;
    Korvo wizard;
    MagicLabel *status = nullptr;
    QProgressBar *bar = nullptr;
};
