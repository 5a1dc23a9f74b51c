// The wizard's message boxes: each opens over the window it is given (not
// in the middle of the screen), titled like it, with the icon of its kind.
#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

// Shows text over parent's window with icon and waits for OK.
void showMessage(QWidget *parent, QMessageBox::Icon icon, const QString &text);

// Asks a Yes/No question over parent's window; true for Yes. No is the
// default, so Enter answers No.
bool askYesNo(QWidget *parent, const QString &text);
