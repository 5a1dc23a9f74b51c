// Answers the modal dialogs that a slot under test opens and waits on: each
// message box is recorded (and checked to have no parent) and closed with
// OK; each file dialog is recorded and answered with the next path given
// (an empty path, or none, cancels it).
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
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

    QStringList messages;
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
            EXPECT_EQ(box->parentWidget(), nullptr);
            box->done(QMessageBox::Ok);
        } else if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
            ++fileDialogs;
            caption = dialog->windowTitle();
            filters = dialog->nameFilters();
            parent = dialog->parentWidget();
            const QString path = paths_.isEmpty() ? QString() : paths_.takeFirst();
            if (path.isEmpty()) {
                dialog->reject();
            } else {
                dialog->selectFile(path);
                static_cast<QDialog *>(dialog)->accept();
            }
        }
    }

    QTimer timer_;
    QStringList paths_;
};
