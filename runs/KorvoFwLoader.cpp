#include "KorvoFwLoader.h"

#include <algorithm>

#include "GeneratorProbe.h"
#include "PortOpen.h"
#include "RunReport.h"

QString eraseStatusText(const QString &what, uint64_t longestMs, bool starting)
{
    const uint64_t seconds = std::max<uint64_t>(starting ? 0 : 1, (longestMs + 999) / 1000);
    const QString time = seconds == 1 ? QStringLiteral("1 second") : QStringLiteral("%1 seconds").arg(seconds);
    return starting ? what + QStringLiteral(", this can take up to ") + time
                    : what + QStringLiteral(", up to ") + time + QStringLiteral(" left");
}

KorvoFwLoader::KorvoFwLoader(KorvoProgress *report, RunReport *statusReport)
    : report(report)
    , statusReport(statusReport)
{
    // Verify, and a run that finds the generator silent, read its registers
    // before they look for the bootloader.
    static const std::vector<uint8_t> probe = unansweredProbeBytes();
    leadIns = {probe};
}

bool KorvoFwLoader::progress(double percent)
{
    ++blocksWritten;
    return report ? report->update(spanFrom + percent * (spanTo - spanFrom) / 100.0) : true;
}

void KorvoFwLoader::portOpened(const char *portName)
{
    reportLatency(io, portName);
}

void KorvoFwLoader::beginErase(const QString &what, std::vector<EraseStep> steps)
{
    eraseWhat_ = what;
    eraseSteps_ = std::move(steps);
    eraseDone_ = 0;
    lastStatus_ = eraseStatusText(eraseWhat_, eraseLongestMs(), true);
    if (!statusReport)
        return;
    // What a stop would wait for is known before the status asks for one.
    if (!eraseSteps_.empty())
        statusReport->eraseUnderWay(eraseSteps_.front().unit, eraseSteps_.front().longestMs);
    statusReport->status(lastStatus_);
}

uint64_t KorvoFwLoader::eraseLongestMs() const
{
    uint64_t total = 0;
    for (const EraseStep &step : eraseSteps_)
        total += step.longestMs;
    return total;
}

bool KorvoFwLoader::eraseProgress(unsigned done, unsigned total)
{
    eraseDone_ = std::min<size_t>(done, eraseSteps_.size());
    if (eraseDone_ < eraseSteps_.size())
        countDown(0);
    return report && total ? report->update(done * 100.0 / total) : true;
}

void KorvoFwLoader::eraseWaiting(uint32_t waitedMs, uint32_t)
{
    // The first call of each command comes as it begins: the status line
    // already says what is left then.
    if (waitedMs > 0)
        countDown(waitedMs);
    else if (statusReport && eraseDone_ < eraseSteps_.size())
        statusReport->eraseUnderWay(eraseSteps_[eraseDone_].unit, eraseSteps_[eraseDone_].longestMs);
}

void KorvoFwLoader::countDown(uint32_t waitedMs)
{
    if (eraseDone_ >= eraseSteps_.size())
        return;
    const EraseStep &current = eraseSteps_[eraseDone_];
    // Past its longest time the erase only waits for the answer: the status
    // keeps what it said.
    if (waitedMs > 0 && waitedMs >= current.longestMs)
        return;
    const uint32_t currentLeft = current.longestMs - waitedMs;
    uint64_t left = currentLeft;
    for (size_t i = eraseDone_ + 1; i < eraseSteps_.size(); ++i)
        left += eraseSteps_[i].longestMs;
    if (!statusReport)
        return;
    statusReport->eraseUnderWay(current.unit, currentLeft);
    const QString text = eraseStatusText(eraseWhat_, left, false);
    if (text != lastStatus_) {
        lastStatus_ = text;
        statusReport->status(text);
    }
}
