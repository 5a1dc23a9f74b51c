// The wizard's message boxes: each opens over the window it is given (not
// in the middle of the screen), titled like it, with the icon of its kind.
#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;
struct RunResult;

// Shows text over parent's window with icon and waits for OK.
void showMessage(QWidget *parent, QMessageBox::Icon icon, const QString &text);

// Asks a Yes/No question over parent's window; true for Yes. No is the
// default, so Enter answers No.
bool askYesNo(QWidget *parent, const QString &text);

// A failure as the wizard's box and status line show it: what happened,
// what the generator holds now (a run's state sentence) and what to do
// next, a line each; next may be empty when the state sentence says it.
QString failureText(const QString &happened, const QString &holds, const QString &next);

// The one action that helps after a run on page 3 failed (not stopped), in
// the wizard's words: plug the adapter back in, check the generator's power
// and cable, press Start again. Empty where the run's state sentence says
// what to do already (switch the generator off and on).
QString nextStepText(const RunResult &result);
