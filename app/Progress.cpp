#include "Progress.h"

#include <QThread>
#include <QVariant>

#include "Korvo.h"
#include "RunClock.h"

Progress::Progress(Korvo *wizard)
    : wizard(wizard)
{
}

bool Progress::update(double percent)
{
    if (QThread::currentThread() == wizard->thread()) {
        wizard->setProgress(percent);
    } else {
        Korvo *w = wizard;
        QMetaObject::invokeMethod(
            w, [w, percent] { w->showProgress(percent); }, Qt::QueuedConnection);
    }
    return !stop_.load();
}

bool Progress::phase(RunPhase phase)
{
    // The clock beside the bar estimates the time left of a transfer; the
    // other phases are waits, which it only counts.
    Korvo *w = wizard;
    const bool estimated = phaseHasPercent(phase);
    auto step = [w, estimated] {
        if (w->runClock)
            w->runClock->startStep(estimated);
    };
    if (QThread::currentThread() == w->thread())
        step();
    else
        QMetaObject::invokeMethod(w, step, Qt::QueuedConnection);
    return !stop_.load();
}

void Progress::status(const QString &text)
{
    Korvo *w = wizard;
    if (QThread::currentThread() == w->thread())
        w->setField(QStringLiteral("bmStatus1"), text);
    else
        QMetaObject::invokeMethod(
            w, [w, text] { w->setField(QStringLiteral("bmStatus1"), text); }, Qt::QueuedConnection);
}

void Progress::requestStop()
{
    stop_.store(true);
}

bool Progress::stopRequested() const
{
    return stop_.load();
}

void Progress::clearStop()
{
    stop_.store(false);
}
