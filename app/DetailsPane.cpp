#include "DetailsPane.h"

#include "PageFit.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Enough for a whole run's lines; older ones scroll away (the log file keeps them).
constexpr int maxShownLines = 2000;

} // namespace

DetailsPane::DetailsPane(QWidget *parent)
    : QWidget(parent)
    , toggle(new QToolButton)
    , lines(new QPlainTextEdit)
    , logFile(new QLabel)
{
    toggle->setText(QStringLiteral("Details"));
    toggle->setCheckable(true);
    toggle->setAutoRaise(true);
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setArrowType(Qt::RightArrow);
    connect(toggle, &QToolButton::toggled, this, &DetailsPane::setExpanded);

    lines->setReadOnly(true);
    lines->setMaximumBlockCount(maxShownLines);
    lines->setLineWrapMode(QPlainTextEdit::NoWrap);
    lines->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Three lines at least; more where the screen has room.
    lines->setMinimumHeight(lines->fontMetrics().lineSpacing() * 3 + 2 * lines->frameWidth() +
                            int(lines->document()->documentMargin() * 2));

    logFile->setWordWrap(true);
    logFile->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setLogFile(QString());

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(toggle, 0, Qt::AlignLeft);
    layout->addWidget(lines);
    layout->addWidget(logFile);
    // Collapsed to start with.
    lines->setVisible(false);
    logFile->setVisible(false);
}

void DetailsPane::setLogFile(const QString &path, const QString &problem)
{
    if (path.isEmpty())
        logFile->setText(QStringLiteral("No log file is kept."));
    else if (problem.isEmpty())
        logFile->setText(QStringLiteral("Log file: ") + path);
    else
        logFile->setText(QStringLiteral("No log file is kept: %1 cannot be written (%2).").arg(path, problem));
}

void DetailsPane::appendLine(const QString &line)
{
    // A new line does not scroll the view sideways: what was shown of the
    // lines' starts stays shown.
    QScrollBar *across = lines->horizontalScrollBar();
    const int shown = across->value();
    lines->appendPlainText(line);
    across->setValue(shown);
}

void DetailsPane::clear()
{
    lines->clear();
}

bool DetailsPane::isExpanded() const
{
    return toggle->isChecked();
}

void DetailsPane::setExpanded(bool expanded)
{
    if (toggle->isChecked() != expanded)
        toggle->setChecked(expanded); // comes back here through toggled()
    if (toggle->arrowType() == (expanded ? Qt::DownArrow : Qt::RightArrow))
        return;
    toggle->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    lines->setVisible(expanded);
    logFile->setVisible(expanded);
    // Shown the first time, the area scrolls to its cursor, at the end of
    // the last line: it opens at the start of the lines instead, the last
    // ones in view.
    if (expanded) {
        lines->horizontalScrollBar()->setValue(0);
        lines->verticalScrollBar()->setValue(lines->verticalScrollBar()->maximum());
    }

    QWidget *top = window();
    if (!expanded && grownBy_ > 0 && top != this) {
        top->resize(top->width(), top->height() - grownBy_);
        grownBy_ = 0;
    } else if (expanded) {
        // Once the page has laid the area out, make room for it: what it
        // needs, and what it would like as far as the screen allows.
        QPointer<DetailsPane> pane = this;
        QTimer::singleShot(0, this, [pane] {
            if (pane && pane->isExpanded() && pane->parentWidget()) {
                pane->grownBy_ += growWindowToFit(pane->parentWidget());
                pane->grownBy_ += growWindowTowards(pane->parentWidget());
            }
        });
    }
}
