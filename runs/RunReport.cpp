/*
 * Gives each phase of a run its words, tells the transfers from the waits, and supplies the erase
 * notice's default.
 */
#include "RunReport.h"

QString phaseName(RunPhase phase)
{
    // Without a default label a compiler can warn about a new phase that has no words here.
    switch (phase) {
    case RunPhase::CheckGenerator: return QStringLiteral("checking the generator");
    case RunPhase::EnterBootloader: return QStringLiteral("switching the generator to its bootloader");
    case RunPhase::OpenBootloader: return QStringLiteral("opening the bootloader");
    case RunPhase::EraseFlash: return QStringLiteral("erasing the flash");
    case RunPhase::WriteFlash: return QStringLiteral("writing the flash");
    case RunPhase::VerifyFlash: return QStringLiteral("verifying the flash");
    case RunPhase::StartFirmware: return QStringLiteral("starting the new firmware");
    case RunPhase::ErasePattern: return QStringLiteral("erasing the pattern position");
    case RunPhase::UploadPicture: return QStringLiteral("uploading the picture");
    case RunPhase::UploadPreview: return QStringLiteral("uploading the LCD preview");
    }
    return QString();
}

bool phaseHasPercent(RunPhase phase)
{
    // A new transfer phase has to be added here, or it counts as a wait.
    return phase == RunPhase::WriteFlash || phase == RunPhase::VerifyFlash || phase == RunPhase::UploadPicture ||
           phase == RunPhase::UploadPreview;
}

// Does nothing, so a report overrides it only if it shows the erase.
void RunReport::eraseUnderWay(const QString &, unsigned)
{
}
