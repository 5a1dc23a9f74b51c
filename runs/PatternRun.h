// The pattern replacement, as the wizard's pattern page and the command line
// run it: erase the chosen pattern position, upload the picture as
// 1920 x 1080 24-bit pixels and then its 192 x 128 LCD preview. No widgets:
// the caller shows the reports and the result.
#pragma once

#include <QImage>
#include <QString>

#include "RunReport.h"
#include "RunResult.h"
#include "RunTimings.h"

class KorvoIo;

struct PatternJob {
    // The picture file as the user chose it; the texts name its last component.
    QString fileName;
    // The decoded picture. Another size than 1920 x 1080 is scaled to fit
    // (fitPatternImage) before it is sent.
    QImage picture;
    // The pattern position, 0 to 9.
    int position = 0;
    // The pattern erase's wait and the pause between blocks, set on the
    // connection for the run.
    RunTimings timings;
    // The picture as it is sent (1920 x 1080, the generator's pixel format)
    // and its LCD preview, when they were made already (convertPicture):
    // runs on several ports share one conversion. Null: the run makes them
    // from picture. QImage shares its pixels between copies; no run changes
    // them.
    QImage converted;
    QImage preview;
};

// picture as a pattern run sends it, and its LCD preview; null images when
// picture is null.
struct ConvertedPicture {
    QImage pattern;
    QImage preview;
};
ConvertedPicture convertPicture(const QImage &picture);

class PatternRun {
public:
    static constexpr int positions = 10;
    // LCD preview indices 36 to 45 belong to pattern positions 0 to 9.
    static constexpr int firstPreviewIndex = 36;

    explicit PatternRun(PatternJob job);

    // Checks the picture and the position; nothing goes to the device. False
    // when they are refused: result() then says why (outcome Refused).
    bool prepare();

    // The device work on korvoIo (the verified generator connection, which
    // stays open), on whatever thread the caller runs it (prepare() first if
    // that has not been done). Reports go to report (may be null); a report
    // that answers false stops the run at the next block or before the next
    // phase. Returns result().
    const RunResult &run(KorvoIo *korvoIo, RunReport *report);

    const RunResult &result() const { return result_; }
    const PatternJob &job() const { return job_; }

private:
    const RunResult &runSteps(KorvoIo *korvoIo, RunReport *report);
    const RunResult &end(RunOutcome outcome, const QString &status, const QString &message, const QString &cause);
    const RunResult &stopped();

    PatternJob job_;
    bool prepared_ = false;
    bool accepted_ = false;
    RunResult result_;
};
