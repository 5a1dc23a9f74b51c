// The Korvo Setup wizard: the program's one window. Its members hold what
// the pages share; its slots run the steps.
#pragma once

#include <QPixmap>

#include "QQSetup.h"

class DeviceThread;
class FileSelectPage;
class KorvoIo;
class Progress;
class QButtonGroup;
class QComboBox;
class QPushButton;
class QsPage;
class SerialIo;
struct SerialPortEntry;

class Korvo : public QQSetup {
    Q_OBJECT

public:
    explicit Korvo(QWidget *parent = nullptr);
    ~Korvo() override;

    void createPages() override;

    // Page builders: each returns its new page.
    QsPage *createSerialPortPage();
    FileSelectPage *createFileSelectPage();
    QsPage *createFirmwarePage();
    QsPage *createPatternPage();

    // Writes percent into the "bmProgress" field, handles pending events and
    // returns true.
    bool setProgress(double percent);

    // Whether a device operation (Verify, a firmware or pattern run) is
    // going on; the window stays live meanwhile.
    bool deviceBusy() const;

public slots:
    void on_fileSelectButton_clicked();
    void on_VerifySerialPort_clicked();
    void on_RescanSerialPorts_clicked();
    void on_loadBitmap_clicked();
    void on_loadFirmware_clicked();

public:
    SerialIo *serialIo;
    SerialPortEntry *ports;
    int portCount;
    KorvoIo *korvoIo;
    QsPage *serialPage;
    QComboBox *portCombo;
    FileSelectPage *filePage;
    QsPage *uploadPage;
    Progress *progress;
    QPushButton *startButton;
    QButtonGroup *slotGroup;
    QPixmap picture;
    // Runs the device operations off the GUI thread, one at a time.
    DeviceThread *deviceThread;

private:
    QsPage *createTextPage(const char *title, const QString &text);
};
