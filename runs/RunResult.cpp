/*
 * Turns the state a run left behind into a yes or no about the bootloader and into a sentence for
 * the user, and builds the cause text for a serial port that went away. The two methods read the
 * result's fields and change none, so those fields must be filled in first: the sentence draws on
 * the erased units, the read-back flag, the outcome and the pattern position as well as on the
 * state. Both switch over the same enumeration, so a new state has to be considered in each.
 */
#include "RunResult.h"

#include "SerialIo.h"

// Answers from the state alone. The list takes in states where the bootloader is only presumed,
// such as MaybeSentToBootloader and NotKnown, so true does not mean that it has answered.
bool RunResult::inBootloader() const
{
    switch (state) {
    case GeneratorState::SentToBootloader:
    case GeneratorState::MaybeSentToBootloader:
    case GeneratorState::InBootloader:
    case GeneratorState::NotKnown:
    case GeneratorState::InBootloaderAsLeft:
    case GeneratorState::FlashMaybeErased:
    case GeneratorState::FlashErased:
    case GeneratorState::FlashPartlyWritten:
    case GeneratorState::FirmwareNotVerified:
    case GeneratorState::FirmwareNotStarted:
    case GeneratorState::FlashDiffers:
        return true;
    // EraseCutOff lands here beside the firmware and pattern states, although its bootloader may
    // still be waiting: its sentence asks for the power to be switched off and on first. A state
    // added to the enumeration also answers false until it is listed above.
    default:
        return false;
    }
}

QString RunResult::stateText() const
{
    // Shared opening for the states whose bootloader has answered. It ends in a semicolon and a
    // space, so what is appended must start in lower case and finish the sentence. States without
    // an answer, such as NotKnown, spell out their own text.
    const QString waiting = QStringLiteral("The generator is waiting in its bootloader; ");
    switch (state) {
    case GeneratorState::Untouched:
        return QStringLiteral("The generator is unchanged.");
    case GeneratorState::SentToBootloader:
        return QStringLiteral("The generator was told to restart into its bootloader; its flash is as it was "
                              "before this run.");
    case GeneratorState::MaybeSentToBootloader:
        return QStringLiteral("The generator may have been told to restart into its bootloader; its flash is as it "
                              "was before this run.");
    case GeneratorState::InBootloader:
        return waiting + QStringLiteral("its flash is as it was before this run.");
    case GeneratorState::NotKnown:
        return QStringLiteral("Its bootloader has not answered: an earlier run may have left the generator there, "
                              "its flash erased or partly written.");
    case GeneratorState::InBootloaderAsLeft:
        return waiting + QStringLiteral("its flash may be erased or partly written.");
    case GeneratorState::FlashMaybeErased:
        return waiting + QStringLiteral("its flash may be partly erased.");
    case GeneratorState::EraseCutOff:
        return QStringLiteral("The line to the generator went in the middle of an erase command: its bootloader may "
                              "be left waiting for bytes no run can send, and its flash may be partly erased. Switch "
                              "the generator off and on, then run Verify; if it then does not answer, its flash no "
                              "longer holds a firmware that starts.");
    case GeneratorState::FlashErased:
        // No units named means that the whole flash was erased. Otherwise the count only picks the
        // verb: "pages 0-63" with 64 gives "pages 0-63 of its flash are erased.", and "sector 5"
        // with 1 gives "sector 5 of its flash is erased."
        if (erasedUnits.isEmpty())
            return waiting + QStringLiteral("its flash is erased.");
        return waiting + erasedUnits +
               (erasedCount == 1 ? QStringLiteral(" of its flash is erased.") : QStringLiteral(" of its flash are erased."));
    case GeneratorState::FlashPartlyWritten:
        return waiting + QStringLiteral("its flash is erased and partly written.");
    case GeneratorState::FirmwareNotVerified:
        return waiting + QStringLiteral("the new firmware is written but not verified and not started.");
    case GeneratorState::FirmwareNotStarted:
        return waiting + QStringLiteral("the new firmware is written but not started.");
    case GeneratorState::FlashDiffers:
        return waiting + QStringLiteral("its flash does not hold the new firmware as it was written.");
    case GeneratorState::FirmwareUpdated:
        // Success does not imply a read-back, so the sentence says when the flash was not compared
        // with the image.
        return readBack ? QStringLiteral("The generator runs the new firmware.")
                        : QStringLiteral("The generator runs the new firmware; its flash was not read back.");
    case GeneratorState::NewFirmwareSilent:
        // Only a run that waited the whole start-up wait knows that the
        // generator does not answer; one that stopped during it does not.
        return (readBack ? QStringLiteral("The new firmware is written and verified, and was started")
                         : QStringLiteral("The new firmware is written (not read back) and was started")) +
               (outcome == RunOutcome::DeviceFailed
                    ? QStringLiteral(", but the generator does not answer: cycle its power.")
                    : QStringLiteral("; the run ended before the generator answered: if it does not answer, cycle "
                                     "its power."));
    case GeneratorState::RunsFirmware:
        return QStringLiteral("The generator runs its firmware; its flash is as it was before this run.");
    case GeneratorState::FirmwareSilent:
        return QStringLiteral("The generator's firmware was started again but does not answer; its flash is as it "
                              "was before this run: cycle its power.");
    case GeneratorState::NoAnswer:
        return QStringLiteral("Neither the generator nor its bootloader answered; this run changed nothing on it.");
    // The pattern states put the position into their text, so a run that ends in one must have set
    // it; the default would be shown as -1.
    case GeneratorState::PatternEraseUnconfirmed:
        return QStringLiteral("Pattern position %1 may be erased or partly erased; it holds no complete picture.")
            .arg(position);
    case GeneratorState::PatternIncomplete:
        return QStringLiteral("Pattern position %1 holds an incomplete picture.").arg(position);
    case GeneratorState::PreviewIncomplete:
        return QStringLiteral("Pattern position %1 holds the new picture; its LCD preview is incomplete.")
            .arg(position);
    case GeneratorState::PatternInstalled:
        return QStringLiteral("Pattern position %1 holds the new picture.").arg(position);
    }
    // Each enumerator returns above, so only a value outside the enumeration gets here, and it
    // yields a null string. Without a default label, compilers that check switches can point out a
    // state that has no sentence.
    return QString();
}

QString unpluggedCause(const QString &port, const QString &during)
{
    QString cause = port + QStringLiteral(": ") + QString::fromUtf8(adapterUnplugged);
    // The separating space is added here, so the phrase comes without one; an empty phrase leaves
    // the cause ending after the adapter text.
    if (!during.isEmpty())
        cause += QLatin1Char(' ') + during;
    return cause;
}
