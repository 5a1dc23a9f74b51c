/*
 * Opens the wizard's modal boxes and words its failures. Both box functions go through one helper
 * that returns only once the box is answered. For a failed run, nextStepText turns the result into
 * advice, failureText joins that advice to what happened, and the caller shows the text. Nothing
 * is kept between calls.
 */
#include "Messages.h"

#include <QWidget>

#include "PortOpen.h"
#include "RunResult.h"

namespace {

int runBox(QWidget *parent, QMessageBox::Icon icon, const QString &text, QMessageBox::StandardButtons buttons,
           QMessageBox::StandardButton defaultButton)
{
    // A box opened from a page belongs to the whole window and takes its title; with a null parent
    // it has no owner and an empty title.
    QWidget *window = parent ? parent->window() : nullptr;
    QMessageBox box(icon, window ? window->windowTitle() : QString(), text, buttons, window);
    box.setDefaultButton(defaultButton);
    return box.exec();
}

} // namespace

void showMessage(QWidget *parent, QMessageBox::Icon icon, const QString &text)
{
    runBox(parent, icon, text, QMessageBox::Ok, QMessageBox::Ok);
}

bool askYesNo(QWidget *parent, const QString &text)
{
    // Only Yes counts as consent: Esc or closing the box gives false, like No.
    return runBox(parent, QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

QString failureText(const QString &happened, const QString &holds, const QString &next)
{
    QString text = happened;
    // A status without a full stop gets one: "Upload failed", an empty holds and "Press Start
    // again." give "Upload failed.", then "Press Start again." on the next line.
    if (!text.endsWith(QLatin1Char('.')))
        text += QLatin1Char('.');
    if (!holds.isEmpty())
        text += QLatin1Char('\n') + holds;
    if (!next.isEmpty())
        text += QLatin1Char('\n') + next;
    return text;
}

// The first match wins, so the order of the tests matters.
QString nextStepText(const RunResult &result)
{
    // Position 0 is a valid pattern position; a negative one marks a firmware run.
    const bool pattern = result.position >= 0;
    if (result.outcome == RunOutcome::Refused)
        return result.inBootloader()
                   ? QWidget::tr("Leave the generator switched on and run the wizard again with a firmware file made "
                                 "for it: Verify finds it waiting in its bootloader.")
                   : pattern ? QWidget::tr("Run the wizard again with another picture.")
                             : QWidget::tr("Run the wizard again with a firmware file made for this generator.");
    // These states come before the port test: even with the adapter gone, their own advice holds.
    switch (result.state) {
    case GeneratorState::EraseCutOff:
    case GeneratorState::NewFirmwareSilent:
    case GeneratorState::FirmwareSilent:
        // The state sentence says it: the generator's power.
        return QString();
    case GeneratorState::PreviewIncomplete:
        // The picture is in: Start does not send it again.
        return result.portGone ? QWidget::tr("Plug the USB serial adapter back in, then run the wizard again to "
                                             "replace the picture and its preview.")
                               : QWidget::tr("Run the wizard again to replace the picture and its preview.");
    default:
        break;
    }
    // The refusal of a raw TCP port says what to set up instead.
    if (result.cause == QString::fromUtf8(networkPortFirmwareRefusal))
        return QString();
    if (result.portGone || result.outcome == RunOutcome::PortFailed) {
        // Starts in lower case because it completes "..., then ". An unplugged adapter during an
        // incomplete pattern gives "Plug the USB serial adapter back in, then press Start to
        // upload the picture again."
        const QString again = result.inBootloader() ? QWidget::tr("press Start to finish the update.")
                              : pattern && result.state != GeneratorState::Untouched
                                  ? QWidget::tr("press Start to upload the picture again.")
                                  : QWidget::tr("press Start again.");
        return result.portGone
                   ? QWidget::tr("Plug the USB serial adapter back in, then ") + again
                   : QWidget::tr("Check that the USB serial adapter is plugged in and that no other program uses "
                                 "the port, then ") +
                         again;
    }
    switch (result.state) {
    case GeneratorState::Untouched:
    case GeneratorState::NoAnswer:
    case GeneratorState::NotKnown:
        return QWidget::tr("Check the generator's power and its cable, then press Start again.");
    case GeneratorState::RunsFirmware:
        return QWidget::tr("Press Start to try again.");
    case GeneratorState::PatternEraseUnconfirmed:
    case GeneratorState::PatternIncomplete:
        return QWidget::tr("Press Start to upload the picture again.");
    default:
        break;
    }
    // Reached only by states not named above, so a bootloader state needs no case of its own.
    if (result.inBootloader())
        return QWidget::tr("Leave the generator switched on and press Start to finish the update.");
    // Empty makes failureText leave the line out.
    return QString();
}
