/*
 * Both public functions go through runBox, whose exec runs its own event loop until the box is
 * answered.
 */
#include "Messages.h"

#include <QWidget>

namespace {

int runBox(QWidget *parent, QMessageBox::Icon icon, const QString &text, QMessageBox::StandardButtons buttons,
           QMessageBox::StandardButton defaultButton)
{
    // Without a parent the box has no owner window and an empty title.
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
    // Anything but Yes, such as Esc, gives false.
    return runBox(parent, QMessageBox::Question, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}
