#include "WrappedText.h"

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
        // A window that has already taken its size (QWizard fixes it when it
        // shows a page) does not grow by itself: once the layout has had its
        // say, make room for what the page still lacks.
        QPointer<QLabel> label = label_;
        QTimer::singleShot(0, this, [label] {
            QWidget *holder = label ? label->parentWidget() : nullptr;
            if (!holder)
                return;
            QWidget *top = label->window();
            const int missing = holder->minimumSizeHint().height() - holder->height();
            if (missing > 0 && top != label && top->isVisible())
                top->resize(top->width(), top->height() + missing);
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
