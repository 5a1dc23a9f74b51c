// The Korvo Setup wizard: the program's one window. Its members hold what
// the pages share; its slots run the steps.
#pragma once

#include <QByteArray>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include "QQSetup.h"

class DetailsPane;
class DeviceThread;
class DiagnosticLog;
class FileSelectPage;
class QGridLayout;
class QLabel;
class RunClockLabel;
class RunGuard;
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

    // Writes percent into the "bmProgress" field and the run clock beside
    // the bar, handles pending events and returns true to go on, false once
    // the user has asked the running transfer to stop.
    bool setProgress(double percent);
    // Writes percent into the "bmProgress" field and the run clock; nothing
    // else. GUI thread.
    void showProgress(double percent);

    // Whether a device operation (Verify, a firmware or pattern run) is
    // going on; the window stays live meanwhile.
    bool deviceBusy() const;

    // Hands the diagnostic lines caught from the libraries to the pages'
    // Details areas; call before createPages. Not owned; may stay null.
    void setDiagnostics(DiagnosticLog *log);

    // Cancel, Esc and the window's close button: during a run they ask
    // whether to stop it; after a failed firmware run they first say what
    // state the generator is in.
    void reject() override;
    // Leaving page 3 after a failed run does not check its step box.
    bool validateCurrentPage() override;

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

    // One device operation at a time; navigation waits for it.
    RunGuard *runGuard;
    // Runs the device operations off the GUI thread, one at a time.
    DeviceThread *deviceThread;
    DiagnosticLog *diagnostics;
    // The port name of the port that was verified; the firmware run opens
    // this port again, whatever the port list or the combo box show later.
    QByteArray verifiedPort;
    // Verify found the generator waiting in its bootloader (no connection is
    // held): only a firmware file can be installed, starting at the
    // bootloader.
    bool bootloaderWaiting;
    // What the Finish page says about the run on page 3; empty while
    // nothing was changed on the generator.
    QString finishText;
    // After a firmware run that failed once the generator had left its
    // firmware: the state it is in and how to finish the update. Cancel
    // shows it before closing.
    QString generatorState;
    // The last run on page 3 failed or was stopped.
    bool lastRunFailed;
    // The page 3 clock beside the bar; null until page 3 is made.
    RunClockLabel *runClock;
    QLabel *finishLabel;

    // A page's Details area, added to its grid at row, spanning columns.
    DetailsPane *addDetailsPane(QGridLayout *grid, int row, int columns);
    // Begins the Details of a run on page: the area is cleared and the
    // lines printed from now on are the run's (runLines()).
    void beginRunDetails(QsPage *page, const QString &what);
    // Every diagnostic line printed since beginRunDetails.
    QStringList runLines();
    // Writes a line of the wizard's own into the diagnostics and log file.
    void logLine(const QString &text);

private:
    QsPage *createTextPage(const char *title, const QString &text);
    void runEnded(bool stopped);
    void pageShown(int id);
    void releaseConnection();
    void showDiagnostic(const QString &line);

    bool closeAfterRun_;
    DetailsPane *runDetails_;
    int runMark_;
};
