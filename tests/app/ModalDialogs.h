// Answers the modal dialogs that a slot under test opens and waits on: each
// message box is recorded with its icon (and checked to open over a window,
// titled like it) and closed with OK, or, when it asks a question (Yes and
// No), with the next answer given (No when none is left); each file dialog
// is recorded and answered with the next path given (an empty path, or none,
// cancels it).
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <gtest/gtest.h>

class ModalDialogs : public QObject {
public:
    ModalDialogs()
    {
        connect(&timer_, &QTimer::timeout, this, [this] { answer(); });
        timer_.start(5);
    }

    // Paths for the file dialogs to come, in order.
    void choose(const QString &path) { paths_ << path; }
    // Answers for the questions to come, in order.
    void reply(QMessageBox::StandardButton answer) { answers_ << answer; }

    QStringList messages;
    QList<QMessageBox::Icon> icons;
    int fileDialogs = 0;
    // What the last file dialog showed.
    QString caption;
    QStringList filters;
    QWidget *parent = nullptr;

private:
    void answer()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            messages << box->text();
            icons << box->icon();
            // Over the wizard, not in the middle of the screen.
            EXPECT_NE(box->parentWidget(), nullptr) << box->text().toStdString();
            if (box->parentWidget()) {
                EXPECT_TRUE(box->parentWidget()->isWindow());
                EXPECT_EQ(box->windowTitle(), box->parentWidget()->windowTitle());
            }
            if (box->button(QMessageBox::Yes) && box->button(QMessageBox::No))
                box->button(answers_.isEmpty() ? QMessageBox::No : answers_.takeFirst())->click();
            else
                box->done(QMessageBox::Ok);
        } else if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
            if (dialog != answering_) {
                answering_ = dialog;
                tries_ = 0;
                ++fileDialogs;
                caption = dialog->windowTitle();
                filters = dialog->nameFilters();
                parent = dialog->parentWidget();
                choice_ = paths_.isEmpty() ? QString() : paths_.takeFirst();
            }
            if (choice_.isEmpty()) {
                dialog->reject();
                return;
            }
            // The dialog does not show a chosen file in its name field while
            // that field has the focus (as it has once the dialog is active),
            // and takes nothing then: the field lets the focus go first.
            // Until the dialog shows the file as chosen, it is asked again at
            // the next look; after two seconds it is cancelled.
            QWidget *focused = QApplication::focusWidget();
            if (focused && dialog->isAncestorOf(focused))
                focused->clearFocus();
            dialog->selectFile(choice_);
            if (dialog->selectedFiles() == QStringList{QFileInfo(choice_).absoluteFilePath()})
                static_cast<QDialog *>(dialog)->accept();
            else if (++tries_ > 400)
                dialog->reject();
        }
    }

    QTimer timer_;
    QStringList paths_;
    // The file dialog being answered, the path it is given and how often
    // it has been asked to take it.
    QPointer<QFileDialog> answering_;
    QString choice_;
    int tries_ = 0;
    QList<QMessageBox::StandardButton> answers_;
};
