#include "Progress.h"

#include <QThread>
#include <QVariant>

#include "Korvo.h"

Progress::Progress(Korvo *wizard)
    : wizard(wizard)
{
}

bool Progress::update(double percent)
{
    if (QThread::currentThread() == wizard->thread()) {
        wizard->setProgress(percent);
    } else {
        // The lambda holds the wizard's pointer, not this, so a queued report never touches
        // Progress; Qt drops it if the wizard is destroyed first.
        Korvo *w = wizard;
        QMetaObject::invokeMethod(
            w, [w, percent] { w->showProgress(percent); }, Qt::QueuedConnection);
    }
    return !stop_.load();
}

bool Progress::phase(RunPhase phase)
{
    Korvo *w = wizard;
    if (QThread::currentThread() == w->thread())
        w->showPhase(phase);
    else
        QMetaObject::invokeMethod(
            w, [w, phase] { w->showPhase(phase); }, Qt::QueuedConnection);
    return !stop_.load();
}

void Progress::status(const QString &text)
{
    // Once a stop has been asked for, the status line says what the stop
    // waits for, until the run's end says what it left.
    if (stop_.load())
        return;
    Korvo *w = wizard;
    if (QThread::currentThread() == w->thread())
        w->setField(QStringLiteral("bmStatus1"), text);
    else
        QMetaObject::invokeMethod(
            w, [w, text] { w->setField(QStringLiteral("bmStatus1"), text); }, Qt::QueuedConnection);
}

void Progress::eraseUnderWay(const QString &unit, unsigned longestMs)
{
    Korvo *w = wizard;
    if (QThread::currentThread() == w->thread())
        w->showEraseUnderWay(unit, longestMs);
    else
        QMetaObject::invokeMethod(
            w, [w, unit, longestMs] { w->showEraseUnderWay(unit, longestMs); }, Qt::QueuedConnection);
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
