#include "RunClock.h"

namespace {

// An estimate needs this much of a step behind it to mean anything.
constexpr int64_t minEstimateMs = 3000;
constexpr double minEstimatePercent = 0.5;

} // namespace

void RunClock::start(int64_t nowMs)
{
    started_ = true;
    running_ = true;
    startMs_ = nowMs;
    startStep(false, nowMs);
}

void RunClock::startStep(bool estimated, int64_t nowMs)
{
    estimated_ = estimated;
    haveFirst_ = false;
    lastMs_ = nowMs;
    lastPercent_ = 0;
}

void RunClock::report(double percent, int64_t nowMs)
{
    if (!running_)
        return;
    // A transfer's first report comes after its first block: the rate is
    // measured from there, not from whatever came before it.
    if (!haveFirst_ || percent < lastPercent_) {
        // A percentage that falls back also begins a new measurement, so done in leftMs() cannot
        // be negative.
        haveFirst_ = true;
        firstMs_ = nowMs;
        firstPercent_ = percent;
    }
    lastMs_ = nowMs;
    lastPercent_ = percent;
}

void RunClock::stop(int64_t nowMs)
{
    if (!running_)
        return;
    running_ = false;
    stopMs_ = nowMs;
}

int64_t RunClock::elapsedMs(int64_t nowMs) const
{
    if (!started_)
        return 0;
    return (running_ ? nowMs : stopMs_) - startMs_;
}

int64_t RunClock::leftMs(int64_t nowMs) const
{
    if (!running_ || !estimated_ || !haveFirst_)
        return -1;
    const double done = lastPercent_ - firstPercent_;
    const int64_t took = lastMs_ - firstMs_;
    if (took < minEstimateMs || done < minEstimatePercent)
        return -1;
    // From 10% at 1000 ms to 30% at 11000 ms, 20% took 10000 ms, so 70% needs 35000 ms; asked at
    // 13000 ms, 33000 are left. The minimums above also rule out a division by zero.
    const double left = (100.0 - lastPercent_) * double(took) / done - double(nowMs - lastMs_);
    return left > 0 ? int64_t(left) : 0;
}

QString RunClock::duration(int64_t ms)
{
    const int64_t seconds = ms < 0 ? 0 : ms / 1000;
    const int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0)
        return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(s, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

QStringList RunClock::longestTexts()
{
    QStringList texts;
    for (char digit = '0'; digit <= '9'; ++digit) {
        const QString d(QLatin1Char{digit});
        const QString time = d + QLatin1Char(':') + d + d + QLatin1Char(':') + d + d;
        texts << QStringLiteral("Elapsed ") + time + QStringLiteral(", about ") + time + QStringLiteral(" left");
    }
    return texts;
}

QString RunClock::text(int64_t nowMs) const
{
    if (!started_)
        return QString();
    QString shown = QStringLiteral("Elapsed ") + duration(elapsedMs(nowMs));
    // The 999 added below rounds up: 1 ms left shows as 0:01, and only 0 shows as 0:00.
    const int64_t left = leftMs(nowMs);
    if (left >= 0)
        shown += QStringLiteral(", about ") + duration(left + 999) + QStringLiteral(" left");
    return shown;
}

RunClockLabel::RunClockLabel(QWidget *parent)
    : QLabel(parent)
{
    setAlignment(Qt::AlignRight | Qt::AlignBottom);
    // now() reads this timer, so it must run before any other call.
    timer_.start();
    tick_.setInterval(1000);
    connect(&tick_, &QTimer::timeout, this, &RunClockLabel::refresh);
}

void RunClockLabel::start()
{
    clock_.start(now());
    tick_.start();
    refresh();
}

void RunClockLabel::startStep(bool estimated)
{
    clock_.startStep(estimated, now());
    refresh();
}

void RunClockLabel::report(double percent)
{
    clock_.report(percent, now());
    refresh();
}

void RunClockLabel::stop()
{
    clock_.stop(now());
    tick_.stop();
    refresh();
}

QString RunClockLabel::onTwoLines(const QString &text)
{
    QString shown = text;
    const int comma = shown.indexOf(QStringLiteral(", "));
    if (comma >= 0)
        shown[comma + 1] = QLatin1Char('\n');
    return shown;
}

void RunClockLabel::setOnTwoLines(bool twoLines)
{
    twoLines_ = twoLines;
    // A text set from outside too is shown on the lines asked for.
    QString shown = text();
    shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (twoLines)
        shown = onTwoLines(shown);
    if (shown != text())
        setText(shown);
}

void RunClockLabel::refresh()
{
    const QString shown = clock_.text(now());
    setText(twoLines_ ? onTwoLines(shown) : shown);
}
