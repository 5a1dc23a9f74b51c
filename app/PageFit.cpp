#include "PageFit.h"

#include <algorithm>

#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QScreen>
#include <QTimer>

#include "MagicLabel.h"

namespace {

class WrappedTextKeeper : public QObject {
public:
    explicit WrappedTextKeeper(QLabel *label)
        : QObject(label)
        , label_(label)
    {
        label->installEventFilter(this);
        // A status line's new text may need more lines, or fewer, at the
        // same width.
        if (auto *status = qobject_cast<MagicLabel *>(label))
            connect(status, &MagicLabel::ltextChanged, this, [this] { fit(); });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == label_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
            fit();
        return false;
    }

private:
    void fit()
    {
        // As tall as the text is at the label's present width, and no
        // taller: a label first laid out narrow must not keep the height
        // it needed then. Only the width decides, so the height set here
        // cannot come back to change it.
        if (!label_->isVisible())
            return;
        // QLabel's height for a width is never below its minimum height:
        // asked without one. (An empty label has no height for its width:
        // it needs none.)
        const int before = label_->minimumHeight();
        label_->setMinimumHeight(0);
        const int needed = label_->text().isEmpty() ? 0 : label_->heightForWidth(label_->width());
        label_->setMinimumHeight(needed < 0 ? before : needed);
        if (needed < 0 || needed == before)
            return;
        const bool grows = needed > before;
        if (!grows)
            return;
        // Once the layout has had its say, make room for what is missing.
        QPointer<QLabel> label = label_;
        QTimer::singleShot(0, this, [label] {
            if (label && label->parentWidget())
                growWindowToFit(label->parentWidget());
        });
    }

    QLabel *label_;
};

} // namespace

void showWrappedTextWhole(QLabel *label)
{
    label->setWordWrap(true);
    new WrappedTextKeeper(label);
}

int growWindowToFit(QWidget *page)
{
    QWidget *top = page->window();
    if (top == page || !top->isVisible())
        return 0;
    const QSize needed = page->minimumSizeHint();
    const int wider = std::max(0, needed.width() - page->width());
    const int taller = std::max(0, needed.height() - page->height());
    if (wider > 0 || taller > 0)
        top->resize(top->width() + wider, top->height() + taller);
    return taller;
}

int growWindowTowards(QWidget *page, int atMost)
{
    QWidget *top = page->window();
    if (top == page || !top->isVisible())
        return 0;
    // The width a page would like comes from its word-wrapped texts, which
    // would like long lines; they wrap at the width the window has. Only
    // its height is grown towards, its width only as far as it needs.
    const QSize wanted(page->minimumSizeHint().width(),
                       std::max(page->sizeHint().height(), page->minimumSizeHint().height()));
    QSize size = top->size() + QSize(std::max(0, wanted.width() - page->width()),
                                     std::clamp(wanted.height() - page->height(), 0, std::max(0, atMost)));
    QRect frame = top->frameGeometry();
    const QSize decoration = frame.size() - top->size();
    if (QScreen *screen = top->screen()) {
        const QRect area = screen->availableGeometry();
        size = size.boundedTo(area.size() - decoration).expandedTo(top->size());
        frame.setSize(size + decoration);
        // Back inside the work area: the right and bottom edges first, so
        // that the title bar stays reachable when the window is too large.
        if (frame.right() > area.right())
            frame.moveRight(area.right());
        if (frame.bottom() > area.bottom())
            frame.moveBottom(area.bottom());
        frame.moveLeft(std::max(frame.left(), area.left()));
        frame.moveTop(std::max(frame.top(), area.top()));
    }
    if (size == top->size())
        return 0;
    const int taller = size.height() - top->height();
    top->resize(size);
    if (frame.topLeft() != top->frameGeometry().topLeft())
        top->move(frame.topLeft());
    return taller;
}
