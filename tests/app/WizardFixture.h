// A test of the whole wizard, as the program makes it, driven through its
// own buttons against simulated generators. Port discovery sees only the
// ports a test lists in KORVO_VIRTUAL_PORTS.
#pragma once

#include <memory>

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <QWizard>

#include <gtest/gtest.h>

#include "DiagnosticLog.h"
#include "Korvo.h"
#include "SimTimings.h"
#include "TempDir.h"

class WizardFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        qputenv("KORVO_SYSFS_ROOT", QByteArray::fromStdString(sysfs.path()));
        qunsetenv("KORVO_VIRTUAL_PORTS");
    }
    void TearDown() override
    {
        wizard.reset();
        qunsetenv("KORVO_SYSFS_ROOT");
        qunsetenv("KORVO_VIRTUAL_PORTS");
    }

    // A new wizard, as the program makes it, on its serial port page.
    void openWizard()
    {
        wizard = std::make_unique<Korvo>();
        wizard->runTimings = simTimings();
        wizard->setDiagnostics(&log);
        wizard->createPages();
        wizard->show();
        click(QWizard::NextButton);
        ASSERT_EQ(wizard->currentId(), 1);
    }

    QAbstractButton *button(QWizard::WizardButton which) const { return wizard->button(which); }
    void click(QWizard::WizardButton which)
    {
        ASSERT_TRUE(button(which)->isVisible());
        ASSERT_TRUE(button(which)->isEnabled());
        button(which)->click();
    }
    static QPushButton *pageButton(QWidget *page, const QString &text)
    {
        for (QPushButton *b : page->findChildren<QPushButton *>()) {
            if (b->text() == text)
                return b;
        }
        return nullptr;
    }

    // Waits (handling events, as the wizard's event loop would) until the
    // operation on the device thread has ended and its outcome is shown.
    void waitForDevice()
    {
        QElapsedTimer clock;
        clock.start();
        while (wizard->deviceBusy() && clock.elapsed() < 240000)
            QTest::qWait(5);
        EXPECT_FALSE(wizard->deviceBusy());
    }

    TempDir sysfs, files, logDir;
    DiagnosticLog log{QString::fromStdString(logDir.file("korvo-setup.log"))};
    std::unique_ptr<Korvo> wizard;
};
