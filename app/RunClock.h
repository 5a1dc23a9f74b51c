// Elapsed time and an estimate of the time left for a long run, shown beside
// a page's progress bar.
#pragma once

#include <cstdint>
#include <functional>

#include <QElapsedTimer>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QTimer>

// The arithmetic, on milliseconds from any monotonic clock. A run is made of
// steps; a step that is a transfer reports a steady rate, and its reports
// give the estimate. Other steps (waits, erases) show the elapsed time only.
class RunClock {
public:
    void start(int64_t nowMs);
    void startStep(bool estimated, int64_t nowMs);
    void report(double percent, int64_t nowMs);
    void stop(int64_t nowMs);

    bool running() const { return running_; }
    int64_t elapsedMs(int64_t nowMs) const;
    // Milliseconds left in the current step, or -1 when there is no estimate.
    int64_t leftMs(int64_t nowMs) const;
    // "Elapsed 1:05" or "Elapsed 1:05, about 8:40 left"; empty before a start.
    QString text(int64_t nowMs) const;

    // "0:07", "12:30", "1:02:03".
    static QString duration(int64_t ms);
    // The longest texts text() gives in a run of less than ten hours, one
    // with each digit: what a label keeps room for.
    static QStringList longestTexts();

private:
    bool started_ = false;
    bool running_ = false;
    int64_t startMs_ = 0;
    int64_t stopMs_ = 0;
    bool estimated_ = false;
    bool haveFirst_ = false;
    int64_t firstMs_ = 0;
    double firstPercent_ = 0;
    int64_t lastMs_ = 0;
    double lastPercent_ = 0;
};

// The label over the right end of a bar: shows its RunClock's text and
// refreshes it every second while a run goes on.
class RunClockLabel : public QLabel {
    Q_OBJECT

public:
    explicit RunClockLabel(QWidget *parent = nullptr);

    void start();
    void startStep(bool estimated);
    void report(double percent);
    void stop();

    const RunClock &clock() const { return clock_; }

    // The text as shown on two lines: the estimate under the elapsed time.
    static QString onTwoLines(const QString &text);
    // Whether the text is shown on two lines; the text shown now, whoever
    // set it, is put on the lines asked for.
    void setOnTwoLines(bool twoLines);

private:
    int64_t now() const { return timer_.elapsed(); }
    void refresh();

    RunClock clock_;
    QElapsedTimer timer_;
    QTimer tick_;
    bool twoLines_ = false;
};
