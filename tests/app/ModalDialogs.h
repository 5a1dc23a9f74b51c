// Answers the modal dialogs that a slot under test opens and waits on: each
// message box is recorded with its icon (and checked to open over a window,
// titled like it) and closed with OK, or, when it asks a question (Yes and
// No), with the next answer given (No when none is left); each file dialog
// is recorded and answered with the next path given (an empty path, or none,
// cancels it).
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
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
            // A dialog already answered may still be open a tick later: its
            // accept waits for the file system model, which a busy machine
            // fills late. It is asked to accept again (for up to 2 s, then
            // cancelled), and counts once.
            if (dialog == answered_) {
                if (path_.isEmpty() || ++retries_ > 400)
                    dialog->reject();
                else
                    static_cast<QDialog *>(dialog)->accept();
                return;
            }
            answered_ = dialog;
            retries_ = 0;
            ++fileDialogs;
            caption = dialog->windowTitle();
            filters = dialog->nameFilters();
            parent = dialog->parentWidget();
            path_ = paths_.isEmpty() ? QString() : paths_.takeFirst();
            if (path_.isEmpty()) {
                dialog->reject();
            } else {
                dialog->selectFile(path_);
                // selectFile leaves the name field alone once it has the
                // focus, which it may already have on a busy machine: the
                // whole path goes there too.
                if (auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                    name->setText(path_);
                static_cast<QDialog *>(dialog)->accept();
            }
        }
    }

    QTimer timer_;
    QStringList paths_;
    QPointer<QFileDialog> answered_;
    QString path_;
    int retries_ = 0;
    QList<QMessageBox::StandardButton> answers_;
};
