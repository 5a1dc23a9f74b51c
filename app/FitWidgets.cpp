#include "FitWidgets.h"

#include <algorithm>

#include <QAbstractButton>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>

PictureLabel::PictureLabel(QWidget *parent)
    : QLabel(parent)
{
}

QSize PictureLabel::minimumSizeHint() const
{
    if (pixmap(Qt::ReturnByValue).isNull())
        return QLabel::minimumSizeHint();
    const QMargins m = contentsMargins();
    return QSize(minimumSide + m.left() + m.right(), minimumSide + m.top() + m.bottom());
}

QRect PictureLabel::pictureRect() const
{
    const QPixmap shown = pixmap(Qt::ReturnByValue);
    if (shown.isNull())
        return QRect();
    const QRect room = contentsRect();
    QSize size = shown.size() / shown.devicePixelRatio();
    if (size.width() > room.width() || size.height() > room.height())
        size.scale(room.size(), Qt::KeepAspectRatio);
    return QStyle::alignedRect(layoutDirection(), alignment(), size, room);
}

void PictureLabel::paintEvent(QPaintEvent *event)
{
    const QPixmap shown = pixmap(Qt::ReturnByValue);
    if (shown.isNull()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(pictureRect(), shown);
}

FitProgressBar::FitProgressBar(QWidget *parent)
    : QProgressBar(parent)
{
}

QSize FitProgressBar::minimumSizeHint() const
{
    QSize size = QProgressBar::minimumSizeHint();
    if (orientation() == Qt::Horizontal)
        size.setWidth(std::min(size.width(), 3 * fontMetrics().horizontalAdvance(QStringLiteral("100%"))));
    return size;
}

ButtonFlowArea::ButtonFlowArea(QWidget *parent)
    : QScrollArea(parent)
    , inner_(new QWidget)
    , grid_(new QGridLayout(inner_))
{
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setHorizontalSpacing(6);
    grid_->setVerticalSpacing(6);
    // Rows keep their height when the area is taller than they need.
    grid_->setAlignment(Qt::AlignTop);
    setWidget(inner_);
    // The buttons keep their places whether the scroll bar shows or not:
    // while it is hidden, its room stays free at the grid's right.
    verticalScrollBar()->installEventFilter(this);
    keepScrollBarRoom();
}

bool ButtonFlowArea::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == verticalScrollBar() && (event->type() == QEvent::Show || event->type() == QEvent::Hide))
        keepScrollBarRoom();
    return QScrollArea::eventFilter(watched, event);
}

void ButtonFlowArea::keepScrollBarRoom()
{
    const int room = verticalScrollBar()->isVisibleTo(this) ? 0 : verticalScrollBar()->sizeHint().width();
    if (grid_->contentsMargins().right() != room)
        grid_->setContentsMargins(0, 0, room, 0);
}

void ButtonFlowArea::addButton(QAbstractButton *button)
{
    buttons_ << button;
    columns_ = 0;
    layOut(columnsFor(width()));
    updateGeometry();
}

QSize ButtonFlowArea::cellSize() const
{
    QSize cell(0, 0);
    for (QAbstractButton *button : buttons_)
        cell = cell.expandedTo(button->sizeHint().expandedTo(button->minimumSize()).boundedTo(button->maximumSize()));
    return cell;
}

int ButtonFlowArea::columnsFor(int width) const
{
    const int cell = cellSize().width();
    // The scroll bar's room is kept free whether it shows or not, so that
    // its coming and going cannot change the columns.
    const int room = width - 2 * frameWidth() - verticalScrollBar()->sizeHint().width();
    const int fit = cell > 0 ? (room + grid_->horizontalSpacing()) / (cell + grid_->horizontalSpacing()) : 1;
    return std::max(1, std::min({fit, maxColumns, int(buttons_.size())}));
}

void ButtonFlowArea::layOut(int columns)
{
    if (columns == columns_ || buttons_.isEmpty())
        return;
    columns_ = columns;
    for (QAbstractButton *button : buttons_)
        grid_->removeWidget(button);
    for (int i = 0; i < buttons_.size(); ++i)
        grid_->addWidget(buttons_[i], i / columns, i % columns, Qt::AlignLeft | Qt::AlignVCenter);
}

QSize ButtonFlowArea::sizeHint() const
{
    if (buttons_.isEmpty())
        return QScrollArea::sizeHint();
    const QSize cell = cellSize();
    const int columns = std::max(1, std::min(preferredColumns, int(buttons_.size())));
    // All rows as they are laid out now (at preferredColumns before the
    // first layout).
    const int shown = columns_ > 0 ? columns_ : columns;
    const int rows = (int(buttons_.size()) + shown - 1) / shown;
    return QSize(columns * cell.width() + (columns - 1) * grid_->horizontalSpacing() + 2 * frameWidth() +
                     verticalScrollBar()->sizeHint().width(),
                 rows * cell.height() + (rows - 1) * grid_->verticalSpacing() + 2 * frameWidth());
}

QSize ButtonFlowArea::minimumSizeHint() const
{
    if (buttons_.isEmpty())
        return QScrollArea::minimumSizeHint();
    // One button, and the scroll bar beside it.
    const QSize cell = cellSize();
    return QSize(cell.width() + 2 * frameWidth() + verticalScrollBar()->sizeHint().width(),
                 cell.height() + 2 * frameWidth());
}

void ButtonFlowArea::resizeEvent(QResizeEvent *event)
{
    // The event is the viewport's, narrower by the scroll bar while it
    // shows: the columns follow the area's own width.
    const int before = columns_;
    keepScrollBarRoom();
    layOut(columnsFor(width()));
    QScrollArea::resizeEvent(event);
    // Other columns, other rows: the height it would like changes.
    if (columns_ != before)
        updateGeometry();
}

TwoEndsRow::TwoEndsRow(QLabel *left, QLabel *right, QWidget *parent)
    : QWidget(parent)
    , left_(left)
    , right_(right)
{
    left_->setParent(this);
    right_->setParent(this);
    left_->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    right_->setAlignment(Qt::AlignRight | Qt::AlignBottom);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void TwoEndsRow::setLongestTexts(const QStringList &left, const QStringList &right)
{
    longestLeft_ = left;
    longestRight_ = right;
    updateGeometry();
    place();
}

void TwoEndsRow::setRightBreak(std::function<QString(const QString &)> breakText)
{
    breakRight_ = std::move(breakText);
    updateGeometry();
    place();
}

QSize TwoEndsRow::textSize(const QLabel *label, const QString &text)
{
    if (text.isEmpty())
        return QSize(0, 0);
    const QMargins m = label->contentsMargins();
    const QSize size = label->fontMetrics()
                           .boundingRect(QRect(0, 0, 0xffffff, 0xffffff), Qt::AlignLeft | Qt::TextExpandTabs, text)
                           .size();
    return size + QSize(m.left() + m.right() + 2 * label->margin(), m.top() + m.bottom() + 2 * label->margin());
}

QString TwoEndsRow::oneLineText(const QLabel *label)
{
    QString text = label->text();
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

int TwoEndsRow::roomFor(const QLabel *label, const QStringList &longest)
{
    int room = textSize(label, oneLineText(label)).width();
    for (const QString &text : longest)
        room = std::max(room, textSize(label, text).width());
    return room;
}

int TwoEndsRow::lineHeight(const QLabel *label)
{
    return std::max(label->minimumHeight(), textSize(label, QStringLiteral("X")).height());
}

int TwoEndsRow::brokenHeight() const
{
    int height = 2 * lineHeight(right_);
    if (breakRight_) {
        for (const QString &text : longestRight_ + QStringList{oneLineText(right_)})
            height = std::max(height, textSize(right_, breakRight_(text)).height());
    }
    return height;
}

int TwoEndsRow::gap() const
{
    const int spacing = style()->layoutSpacing(QSizePolicy::Label, QSizePolicy::Label, Qt::Horizontal);
    return spacing >= 0 ? spacing : 6;
}

TwoEndsRow::Arrangement TwoEndsRow::arrangementAt(int width) const
{
    const int right = roomFor(right_, longestRight_);
    if (width >= roomFor(left_, longestLeft_) + gap() + right)
        return OneLine;
    if (width >= right || !breakRight_)
        return TwoLines;
    return RightBroken;
}

bool TwoEndsRow::hasHeightForWidth() const
{
    return true;
}

int TwoEndsRow::leftHeight(int width) const
{
    if (width >= roomFor(left_, longestLeft_))
        return lineHeight(left_);
    // Too narrow for the left one's longest text: it wraps, and keeps the
    // height of the tallest of its texts at this width.
    const QMargins m = left_->contentsMargins();
    const int room = std::max(1, width - m.left() - m.right() - 2 * left_->margin());
    int height = lineHeight(left_);
    for (const QString &text : longestLeft_ + QStringList{oneLineText(left_)})
        height = std::max(height, left_->fontMetrics()
                                          .boundingRect(QRect(0, 0, room, 0xffffff),
                                                        Qt::AlignLeft | Qt::TextExpandTabs | Qt::TextWordWrap, text)
                                          .height() +
                                      m.top() + m.bottom() + 2 * left_->margin());
    return height;
}

int TwoEndsRow::heightForWidth(int width) const
{
    switch (arrangementAt(width)) {
    case OneLine: return std::max(lineHeight(left_), lineHeight(right_));
    case TwoLines: return leftHeight(width) + lineHeight(right_);
    case RightBroken: break;
    }
    return leftHeight(width) + brokenHeight();
}

QSize TwoEndsRow::minimumSizeHint() const
{
    // The left one's longest word: it wraps where it must.
    int leftWidth = 0;
    for (const QString &word : oneLineText(left_).split(QLatin1Char(' '), Qt::SkipEmptyParts))
        leftWidth = std::max(leftWidth, textSize(left_, word).width());
    const QString right = oneLineText(right_);
    const int rightWidth = textSize(right_, breakRight_ ? breakRight_(right) : right).width();
    return QSize(std::max(leftWidth, rightWidth), heightForWidth(width()));
}

QSize TwoEndsRow::sizeHint() const
{
    // Both side by side, as they are now.
    const int both = roomFor(left_, {}) + gap() + roomFor(right_, {});
    return QSize(std::max(both, minimumSizeHint().width()), heightForWidth(width()));
}

bool TwoEndsRow::event(QEvent *event)
{
    // A label's new text (this widget has no layout of its own to tell), or
    // a new font or style: other widths, perhaps another arrangement.
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show ||
        event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        updateGeometry();
        place();
    }
    return QWidget::event(event);
}

void TwoEndsRow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    place();
    // The least height asked for follows the width.
    if (event->size().width() != event->oldSize().width() &&
        heightForWidth(event->size().width()) != heightForWidth(event->oldSize().width()))
        updateGeometry();
}

void TwoEndsRow::place()
{
    arrangement_ = arrangementAt(width());
    const int w = width(), h = height();
    const bool wrap = arrangement_ != OneLine && w < roomFor(left_, longestLeft_);
    if (left_->wordWrap() != wrap)
        left_->setWordWrap(wrap);
    if (arrangement_ == OneLine) {
        // The right one as wide as its text, the left one the rest; both
        // with their text at the bottom, just over what lies below.
        const int rightWidth = std::min(w, roomFor(right_, {}));
        left_->setGeometry(0, 0, std::max(0, w - rightWidth - gap()), h);
        right_->setGeometry(w - rightWidth, 0, rightWidth, h);
    } else {
        const int rightHeight = std::min(h, arrangement_ == TwoLines ? lineHeight(right_) : brokenHeight());
        left_->setGeometry(0, 0, w, h - rightHeight);
        right_->setGeometry(0, h - rightHeight, w, rightHeight);
    }
    // Said again while broken: a text set since comes on one line.
    const bool broken = arrangement_ == RightBroken;
    if (broken != broken_ || broken) {
        broken_ = broken;
        emit rightBroken(broken);
    }
}
