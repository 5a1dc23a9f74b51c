// Answers the modal dialogs that a slot under test opens and waits on: each
// message box is recorded and closed with its default button; each file
// dialog is answered with the next path given (an empty path cancels it).
#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>
#include <QTimer>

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

private:
    void answer()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            messages << box->text();
            box->done(QMessageBox::Ok);
        } else if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
            ++fileDialogs;
            const QString path = paths_.isEmpty() ? QString() : paths_.takeFirst();
            if (path.isEmpty()) {
                dialog->reject();
            } else {
                dialog->selectFile(path);
                dialog->accept();
            }
        }
    }

    QTimer timer_;
    QStringList paths_;
};
