// The "Details" area of a page: collapsed to one button by default; opened,
// it shows the diagnostic lines printed during the page's last run and where
// the log file that keeps them is, and the window grows to make room for it
// (and shrinks back when it is closed again).
#pragma once

#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QToolButton;

class DetailsPane : public QWidget {
    Q_OBJECT

public:
    explicit DetailsPane(QWidget *parent = nullptr);

    // Shows where the lines are kept, or why they are not.
    void setLogFile(const QString &path, const QString &problem = QString());

    void appendLine(const QString &line);
    void clear();

    bool isExpanded() const;
    void setExpanded(bool expanded);

    QToolButton *toggle;
    QPlainTextEdit *lines;
    QLabel *logFile;

private:
    // How much taller opening the area made the window.
    int grownBy_ = 0;
};
