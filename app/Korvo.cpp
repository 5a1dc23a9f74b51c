#include "Korvo.h"

#include <QCoreApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QVariant>

#include "DeviceThread.h"
#include "KorvoIo.h"
#include "Progress.h"
#include "FileSelectPage.h"
#include "QsPage.h"
#include "SerialIo.h"
#include "SerialPorts.h"

Korvo::Korvo(QWidget *parent)
    : QQSetup(tr("Korvo Updater"), QPixmap(QStringLiteral(":/Artwork/banner.png")),
              QPixmap(QStringLiteral(":/Artwork/watermark.png")),
              QPixmap(QStringLiteral(":/Artwork/Korvo-Updater-logo.png")), parent)
    , serialIo(nullptr)
    , ports(nullptr)
    , portCount(0)
    , korvoIo(nullptr)
    , serialPage(nullptr)
    , portCombo(nullptr)
    , filePage(nullptr)
    , uploadPage(nullptr)
    , progress(new Progress(this))
    , startButton(nullptr)
    , slotGroup(nullptr)
    , deviceThread(new DeviceThread(this))
{
}

Korvo::~Korvo()
{
    // An operation still running uses the connection: stop it at its next
    // report and wait for it before anything goes.
    progress->requestStop();
    deviceThread->wait();
    delete korvoIo;
    delete serialIo;
    freeSerialPorts(ports, portCount);
    delete progress;
}

QsPage *Korvo::createTextPage(const char *title, const QString &text)
{
    auto *page = new QsPage(title);
    auto *layout = new QVBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    auto *label = new QLabel(text);
    label->setWordWrap(true);
    layout->addWidget(label);
    page->setLayout(layout);
    return page;
}

void Korvo::createPages()
{
    addSetupPage(createTextPage("Welcome",
                                tr("Welcome to the Korvo updater utility.  This program will install new firmware or "
                                   "bitmap patterns on your Korvo generator.\n\nPlease make sure your Korvo is \n"
                                   "  * Connected to a power source\n  * DISCONNECTED from any video device\n"
                                   "  * Connected to your computer.\n\nClick \"Next\" when you are ready.")),
                 0);
    addSetupPage(createSerialPortPage(), 1);
    filePage = createFileSelectPage();
    addSetupPage(filePage, 2);
    addSetupPage(createTextPage("Finish", tr("Your Korvo generator is now updated.  Please cycle the power button "
                                             "for the changes to take effect.")),
                 4);
}

bool Korvo::deviceBusy() const
{
    return deviceThread->busy();
}

bool Korvo::setProgress(double percent)
{
    setField(QStringLiteral("bmProgress"), QVariant(percent));
    QCoreApplication::processEvents();
    return true;
}
