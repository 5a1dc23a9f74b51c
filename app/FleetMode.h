// The wizard's "Several generators" mode: on the serial port page the ports
// as a checkable list, each checked one verified at the same time and marked
// with what answered; then one firmware or pattern page with a row per
// generator (port, phase, its own bar, its result sentence) under one Start
// and one Stop; and on the Finish page every generator's outcome, with
// "Save report..." for the JSON Lines record. The runs themselves are a
// FleetRun's, on the wizard's device thread.
#pragma once

#include <memory>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "FleetRun.h"

class DetailsPane;
class Korvo;
class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QGridLayout;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;
class QWidget;
class QsPage;

class FleetMode : public QObject {
    Q_OBJECT

public:
    explicit FleetMode(Korvo *wizard);
    ~FleetMode() override;

    // Whether "Several generators" is chosen on the serial port page.
    bool chosen() const;

    // The serial port page's part: the choice, beside Verify in grid row
    // row, and the checkable list shown above that row (grid row row - 1,
    // left empty by the page) in place of the port combo box while it is
    // chosen.
    void addToSerialPage(QGridLayout *grid, int row, QWidget *combo);
    // The ports were listed again: the list follows, keeping what was
    // checked; a verified port that is gone ends the verification.
    void portsListed();
    // Verify: every checked port at once.
    void verify();

    // Page 3 for kind (classifyFile: 1 firmware, 2 picture), for the
    // generators Verify found.
    QsPage *createPage(int kind);

    // The Finish page's part: the outcome of every generator and the
    // "Save report..." button (hidden until a fleet run has ended).
    void addToFinishPage(QsPage *finish);
    // What the Finish page says after the fleet run; empty before one.
    QString finishText() const;
    // Writes the JSON Lines record of the last fleet run to path; false, with
    // *why set, when the file cannot be written.
    bool saveReport(const QString &path, QString *why) const;

    // One generator's row on page 3.
    struct Row {
        QWidget *widget = nullptr;
        QLabel *port = nullptr;
        QLabel *phase = nullptr;
        QProgressBar *bar = nullptr;
        QLabel *result = nullptr;
        // The generator's own diagnostic lines, and how many of them it shows.
        DetailsPane *details = nullptr;
        int linesShown = 0;
        // The row says how its generator's run ended.
        bool ended = false;
    };
    const std::vector<Row> &rows() const { return rows_; }
    QListWidget *portList() const { return list_; }
    QPushButton *stopButton() const { return stop_; }

private:
    // A generator Verify found, its label as the list shows it.
    struct Found {
        QString label;
        FleetRun::Generator generator;
    };

    void setChosen(bool on);
    // Lets every verified generator's connection go; the page must be
    // verified again.
    void forgetVerified();
    void start();
    void stop();
    void showViews();
    void runEnded();
    // Row i says how its generator's run ended (once that run has ended).
    void showEnd(size_t i);
    QString rowSentence(size_t i) const;
    // What to do about a generator whose run failed; empty where its state
    // sentence says it.
    static QString rowNextStep(const RunResult &result);
    // Hands the diagnostic lines of the generators on ports (in that order)
    // to the wizard's log, each after its port.
    FleetLines logLines(const std::vector<QByteArray> &ports) const;

    Korvo *wizard_;
    QCheckBox *choice_ = nullptr;
    QListWidget *list_ = nullptr;
    QWidget *combo_ = nullptr;
    // The serial page's instructions for one generator, shown again when
    // the choice is undone.
    QString singleHelp_;
    std::vector<Found> found_;
    // The checked ports where Verify found nothing to update, as the Finish
    // page lists them.
    QStringList passedOver_;
    // Page 3's parts.
    int kind_ = 0;
    QsPage *page_ = nullptr;
    QButtonGroup *positions_ = nullptr;
    QCheckBox *verifyAfter_ = nullptr;
    QPushButton *start_ = nullptr;
    QPushButton *stop_ = nullptr;
    std::vector<Row> rows_;
    QTimer refresh_;
    std::shared_ptr<FleetRun> run_;
    // The labels of the generators of run_, in its order.
    QStringList labels_;
    // The Finish page's report button.
    QPushButton *save_ = nullptr;
};
