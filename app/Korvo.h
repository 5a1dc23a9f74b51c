// The Korvo Setup wizard: the program's one window. Its members hold what
// the pages share; its slots run the steps.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPixmap>
#include <QString>
#include <QStringList>

#include <vector>

#include "PortList.h"
#include "QQSetup.h"
#include "RunReport.h"
#include "RunTimings.h"

class DetailsPane;
class DeviceThread;
class DiagnosticLog;
class FileSelectPage;
class FleetMode;
class QGridLayout;
class QLabel;
class RunClockLabel;
class RunGuard;
class KorvoIo;
class Progress;
class QButtonGroup;
class QComboBox;
class QProgressBar;
class QPushButton;
class QsPage;
class QTimer;
class SerialIo;
struct RunResult;

class Korvo : public QQSetup {
    Q_OBJECT
    // The "Several generators" mode works with the wizard's connection and
    // pages as the one-generator steps do.
    friend class FleetMode;

public:
    explicit Korvo(QWidget *parent = nullptr);
    ~Korvo() override;

    void createPages() override;

    // The waits of Verify and of the runs: a real generator's by default;
    // tests against the simulated generator shorten them.
    RunTimings runTimings;
    // The folder the program runs from: Help looks for the user guide from
    // here (see findUserGuide).
    QString programFolder;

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
    // else. During a phase that is a wait (an erase, a restart) the bar
    // shows that it is busy and the percent is not shown: it counts time
    // against a time-out, not work done. GUI thread.
    void showProgress(double percent);
    // A run on page 3 enters phase: the label beside the bar names it, and
    // the bar starts from 0 (a transfer) or shows that it is busy (a wait).
    // GUI thread.
    void showPhase(RunPhase phase);
    // The flash erase of the run on page 3 is at unit (the page or sector
    // being erased; empty for an erase of the whole flash), which may take
    // up to longestMs more: what a stop asked now would wait for. GUI thread.
    void showEraseUnderWay(const QString &unit, unsigned longestMs);
    // The name of a phase beside page 3's bar.
    static QString phaseText(RunPhase phase);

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
    // The window closes (Finish, Cancel, Esc, its close button): the port
    // goes with it, for whatever program the technician opens next.
    void done(int result) override;

public slots:
    void on_fileSelectButton_clicked();
    void on_VerifySerialPort_clicked();
    void on_RescanSerialPorts_clicked();
    void on_loadBitmap_clicked();
    void on_loadFirmware_clicked();

public:
    SerialIo *serialIo;
    // The ports as last listed.
    std::vector<ListedPort> ports;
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
    // The "Several generators" mode: its list, its rows and its runs.
    FleetMode *fleet;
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
    // Page 3's bar and the name of the phase shown beside it; null until
    // page 3 is made.
    QProgressBar *runBar;
    QLabel *phaseLabel;
    QLabel *finishLabel;

    // Makes page 3 the page for kind (classifyFile: 1 firmware, 2 picture)
    // and lists it: made once, and made again only when another file has
    // been chosen after a refused one and its kind differs.
    void setUploadPageFor(int kind);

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
    // Page 3's bar header: the phase on the left, the run clock on the right,
    // or under it where the page is too narrow for both.
    QWidget *createBarHeader();
    // A run on page 3 has started: the bar from 0, no phase yet. It has
    // ended: the bar shows what was done, no phase.
    void beginRunProgress();
    void endRunProgress();
    // What page 3's status line says once a stop has been asked for.
    QString stoppingText() const;
    // After a run on page 3: when its file was refused before anything was
    // sent, no run on the page has changed the generator, and the generator
    // is where Verify found it, Back leads to the file page to choose
    // another file. Returns whether it does.
    bool offerAnotherFile(const RunResult &result);
    void runEnded(bool stopped);
    void pageShown(int id);
    void releaseConnection();
    // A Start after the USB serial adapter was unplugged and plugged in
    // again: the dead connection goes and the verified port is opened anew.
    // False, having said why, when it cannot be opened; the next Start then
    // tries again.
    bool reopenUnpluggedPort();
    // The held connection died with its adapter, or was let go of on the
    // Finish page: the verified port is to be opened again before the next
    // run.
    bool portToReopen_ = false;
    // Lists the ports again, keeping the chosen entry when its port is still
    // listed. afterChange: the port watch reported a change (rather than the
    // user asking); the list is left alone when it is the same.
    void listPorts(bool afterChange);
    // The port watch reported a change: lists the ports while the serial
    // page is shown and no operation runs, else as soon as that is so.
    void followPortChange();
    bool portListStale_ = false;
    void showDiagnostic(const QString &line);

    bool closeAfterRun_;
    DetailsPane *runDetails_;
    int runMark_;
    // The phase the run on page 3 is in; phaseKnown_ is false between runs.
    RunPhase phase_;
    bool phaseKnown_;
    // Since when the run has been in phase_: a stop during an erase says
    // how long the erase may still take.
    QElapsedTimer phaseClock_;
    // During a page or sector list's erase: the unit being erased (empty
    // otherwise), the longest it may still take as last told, and since when.
    QString eraseUnit_;
    unsigned eraseUnitMs_ = 0;
    QElapsedTimer eraseUnitClock_;
    // Where the bar stood when a wait made it busy.
    int barBeforeWait_;
    // While a stop waits for an erase: each second the status line counts
    // down the longest it may still take. Owned by the window.
    QTimer *stopCountdown_ = nullptr;
    void countDownStop();
    // After a stop asked for with Cancel: what the run left, shown before
    // the window closes, and the icon of that message.
    QString stopReport_;
    QMessageBox::Icon stopReportIcon_;
    // The kind of file page 3 was made for (classifyFile), 0 before.
    int uploadKind_;
    // A run on page 3 has changed the generator (or may have).
    bool generatorChanged_;
};
