// Keeps a device operation (Verify, a firmware run, a pattern run) from
// being broken by the window around it: while one runs, the wizard's Back,
// Next, Commit and Finish buttons and the widgets the run names are
// disabled, a second run cannot start, and a stop can be asked for, which
// the run sees at its next progress report.
#pragma once

#include <atomic>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

class QWizard;
class QWizardPage;

class RunGuard : public QObject {
    Q_OBJECT

public:
    explicit RunGuard(QWizard *wizard);

    bool running() const { return running_; }
    // Set by requestStop() during a run; cleared when the next run begins.
    bool stopRequested() const { return stop_.load(); }
    void requestStop();

    // Asks "Stop the running transfer?" over parent's window; true when the
    // user answers Yes.
    static bool askToStop(QWidget *parent);

    // One guarded run, from its construction to its destruction. Test it
    // before running: it is false when another run is still going on, and
    // then guards nothing.
    class Run {
    public:
        Run(RunGuard &guard, QWizardPage *page, const QList<QWidget *> &locked = {});
        ~Run();
        Run(const Run &) = delete;
        Run &operator=(const Run &) = delete;
        explicit operator bool() const { return owner_; }

    private:
        RunGuard &guard_;
        bool owner_;
    };

signals:
    // After a run has ended and the buttons are back; stopped tells whether
    // a stop had been asked for.
    void runEnded(bool stopped);

private:
    bool begin(QWizardPage *page, const QList<QWidget *> &locked);
    void end();
    void holdButtons();

    QWizard *wizard_;
    QPointer<QWizardPage> page_;
    QList<QPair<QPointer<QWidget>, bool>> locked_;
    QMetaObject::Connection pageChanges_;
    bool running_ = false;
    std::atomic<bool> stop_{false};
};
