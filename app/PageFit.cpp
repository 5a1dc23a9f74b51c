#include "PageFit.h"

#include <algorithm>

#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QTimer>

namespace {

class WrappedTextKeeper : public QObject {
public:
    explicit WrappedTextKeeper(QLabel *label)
        : QObject(label)
        , label_(label)
    {
        label->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == label_ && event->type() == QEvent::Resize)
            fit();
        return false;
    }

private:
    void fit()
    {
        // Only ever grows: shrinking back could make the layout widen the
        // label again, and the two would take turns.
        const int needed = label_->heightForWidth(label_->width());
        if (needed <= label_->minimumHeight())
            return;
        label_->setMinimumHeight(needed);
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
