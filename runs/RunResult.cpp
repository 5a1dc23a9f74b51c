#include "RunResult.h"

bool RunResult::inBootloader() const
{
    switch (state) {
    case GeneratorState::SentToBootloader:
    case GeneratorState::InBootloader:
    case GeneratorState::NotKnown:
    case GeneratorState::InBootloaderAsLeft:
    case GeneratorState::FlashMaybeErased:
    case GeneratorState::FlashErased:
    case GeneratorState::FlashPartlyWritten:
    case GeneratorState::FirmwareNotStarted:
    case GeneratorState::FlashDiffers:
        return true;
    default:
        return false;
    }
}

QString RunResult::stateText() const
{
    const QString waiting = QStringLiteral("The generator is waiting in its bootloader; ");
    switch (state) {
    case GeneratorState::Untouched:
        return QStringLiteral("The generator is unchanged.");
    case GeneratorState::SentToBootloader:
        return QStringLiteral("The generator was told to restart into its bootloader; its flash is as it was "
                              "before this run.");
    case GeneratorState::InBootloader:
        return waiting + QStringLiteral("its flash is as it was before this run.");
    case GeneratorState::NotKnown:
        return QStringLiteral("Its bootloader has not answered: an earlier run may have left the generator there, "
                              "its flash erased or partly written.");
    case GeneratorState::InBootloaderAsLeft:
        return waiting + QStringLiteral("its flash may be erased or partly written.");
    case GeneratorState::FlashMaybeErased:
        return waiting + QStringLiteral("its flash may be partly erased.");
    case GeneratorState::FlashErased:
        return waiting + QStringLiteral("its flash is erased.");
    case GeneratorState::FlashPartlyWritten:
        return waiting + QStringLiteral("its flash is erased and partly written.");
    case GeneratorState::FirmwareNotStarted:
        return waiting + QStringLiteral("the new firmware is written but not started.");
    case GeneratorState::FlashDiffers:
        return waiting + QStringLiteral("its flash does not hold the new firmware as it was written.");
    case GeneratorState::FirmwareUpdated:
        return QStringLiteral("The generator runs the new firmware.");
    case GeneratorState::PatternIncomplete:
        return QStringLiteral("Pattern position %1 holds an incomplete picture.").arg(position);
    case GeneratorState::PreviewIncomplete:
        return QStringLiteral("Pattern position %1 holds the new picture; its LCD preview is incomplete.")
            .arg(position);
    case GeneratorState::PatternInstalled:
        return QStringLiteral("Pattern position %1 holds the new picture.").arg(position);
    }
    return QString();
}
