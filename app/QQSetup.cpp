#include "QQSetup.h"

#include <algorithm>

#include <QBoxLayout>
#include <QColor>
#include <QEvent>
#include <QPainter>
#include <QPalette>
#include <QResizeEvent>
#include <QTimer>

#include "PageFit.h"
#include "QsPage.h"

QQSetup::QQSetup(const QString &title, const QPixmap &banner, const QPixmap &watermark, const QPixmap &logo,
                 QWidget *parent)
    : QWizard(parent, Qt::WindowFlags())
{
    setWindowTitle(title);
    setWizardStyle(QWizard::ModernStyle);
    setOption(QWizard::NoCancelButton, false);
    sideLayout = new QVBoxLayout;
    // The steps stand together at the top of the side strip, clear of the
    // colour band near the watermark's bottom.
    sideLayout->setAlignment(Qt::AlignTop);
    sideLayout->setSpacing(10);
    if (!banner.isNull()) {
        // The wizard gets a blank banner of the drawing's size, which gives
        // its header that height; the drawing is shown across the header's
        // whole width by a widget of our own.
        banner_ = banner;
        QPixmap blank(banner.size() / banner.devicePixelRatio());
        blank.fill(Qt::transparent);
        setPixmap(QWizard::BannerPixmap, blank);
        // The header exists once a page is shown.
        connect(this, &QWizard::currentIdChanged, this, [this] { showBanner(); });
    }
    setPixmap(QWizard::WatermarkPixmap, watermark);
    setPixmap(QWizard::LogoPixmap, logo);
    auto *side = new QWidget;
    side->setLayout(sideLayout);
    // Only the current step is enabled; the others' names stay dark enough
    // to read on the watermark.
    QPalette palette = side->palette();
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, QColor(0x55, 0x55, 0x55));
    side->setPalette(palette);
    setSideWidget(side);
}

QQSetup::~QQSetup()
{
    // The wizard adopts its side widget only once it lays out its watermark
    // (when first shown); until then the widget has no parent and is ours.
    QWidget *side = sideWidget();
    if (side && !side->parentWidget())
        delete side;
}

void QQSetup::addSetupPage(QsPage *page, int id)
{
    setPage(id, page);
    // The wizard keeps a spacer under its pages that would share the room
    // a taller window gives: the page takes all of it (its Details, its
    // pattern positions).
    if (auto *pages = qobject_cast<QBoxLayout *>(page->parentWidget() ? page->parentWidget()->layout() : nullptr))
        pages->setStretchFactor(page, 1);
    // QBoxLayout does not accept an index past its end: clamp it to append.
    int index = std::min(id, sideLayout->count());
    sideLayout->insertWidget(index, page->stepBox, 0, Qt::Alignment());
    page->installEventFilter(this);
}

namespace {

// The banner over the wizard's header, under its title and logo: the
// drawing across the header's whole width, at its own height.
class BannerOverlay : public QWidget {
public:
    BannerOverlay(const QPixmap &banner, QWidget *header)
        : QWidget(header)
        , banner_(banner)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        header->installEventFilter(this);
        follow(header->width());
        lower();
        show();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(rect(), banner_);
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parent() && event->type() == QEvent::Resize)
            follow(static_cast<QResizeEvent *>(event)->size().width());
        return false;
    }

private:
    void follow(int width)
    {
        const QSize drawn = banner_.size() / banner_.devicePixelRatio();
        setGeometry(0, 0, std::max(width, drawn.width()), drawn.height());
    }

    QPixmap banner_;
};

} // namespace

QSize QQSetup::sizeHint() const
{
    QSize size = QWizard::sizeHint();
    // The pages are made for the banner's width: the window opens that
    // wide, however long a line its word-wrapped texts would like.
    if (!banner_.isNull())
        size.setWidth(std::max((banner_.size() / banner_.devicePixelRatio()).width(), minimumWidth()));
    return size;
}

void QQSetup::showBanner()
{
    if (header_ || banner_.isNull())
        return;
    // The header is the one widget of the banner's size and two pixels of
    // rule below it, fixed.
    const QSize size = banner_.size() / banner_.devicePixelRatio() + QSize(0, 2);
    for (QWidget *w : findChildren<QWidget *>()) {
        if (w->minimumSize() == size && w->maximumSize() == size) {
            header_ = w;
            break;
        }
    }
    if (!header_)
        return;
    new BannerOverlay(banner_, header_);
    // QWizard fixes its header at the banner's size whenever it lays itself
    // out, and the window's width with it; the layout the header lives in
    // asks to be done again each time, which is when the width is set free.
    if (QWidget *frame = header_->parentWidget())
        frame->installEventFilter(this);
    freeWidth();
}

void QQSetup::freeWidth()
{
    // Only the banner's width stays the least the header takes: the window
    // may be made wider, and maximised.
    if (header_ && header_->maximumWidth() != QWIDGETSIZE_MAX)
        header_->setMaximumWidth(QWIDGETSIZE_MAX);
    // Set once, the window's own maximum is left alone by QWizard from then on.
    if (maximumWidth() != QWIDGETSIZE_MAX)
        setMaximumWidth(QWIDGETSIZE_MAX);
    keepLeastSizes();
}

void QQSetup::keepLeastSizes()
{
    // The side widget lies in the watermark's own layout once the wizard
    // has adopted it.
    QWidget *side = sideWidget();
    QWidget *watermark = side ? side->parentWidget() : nullptr;
    int widerStrip = 0;
    if (watermark && watermark != this && watermark->layout()) {
        // As wide as its picture, or wider when the step boxes need it.
        QSize least = watermark->layout()->totalMinimumSize();
        const int pictureWidth = watermark->minimumSizeHint().width();
        least.setWidth(std::max(least.width(), pictureWidth));
        widerStrip = least.width() - pictureWidth;
        if (watermark->minimumSize() != least) {
            watermark->setMinimumSize(least);
            // QWizard sets the window's least height only when it lays
            // itself out; a format set does that.
            QTimer::singleShot(0, this, [this] { setTitleFormat(titleFormat()); });
        }
    }
    // The wizard's own layout knows how wide its page must be. The page
    // keeps at least the width the banner leaves it beside the watermark's
    // picture: a wider side strip makes the window wider, not the page
    // narrower (and taller). The width stays free upwards.
    QWidget *frame = header_ ? header_->parentWidget() : nullptr;
    if (!frame || !frame->layout())
        return;
    const int bannerWidth = (banner_.size() / banner_.devicePixelRatio()).width();
    const int least = std::max(bannerWidth + widerStrip, frame->layout()->totalMinimumSize().width());
    if (minimumWidth() != least)
        setMinimumWidth(least);
}

bool QQSetup::eventFilter(QObject *watched, QEvent *event)
{
    // The window made higher or lower (by the user, or to fit the page's
    // minimum): what the page lacks of what it would like now.
    if (event->type() == QEvent::Resize && watched == currentPage() && watched == preferredPage_ &&
        preferredPage_->sizeHint().height() == preferredHeight_)
        preferredLack_ = std::max(0, preferredHeight_ - preferredPage_->height());
    if (header_ && watched == header_->parentWidget() &&
        (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize))
        freeWidth();
    // A page's layout asks to be done again once something in it has
    // changed size.
    if (event->type() == QEvent::LayoutRequest && watched == currentPage() && !refitPending_) {
        refitPending_ = true;
        QTimer::singleShot(0, this, [this] {
            refitPending_ = false;
            refitToPage();
        });
    }
    return QWizard::eventFilter(watched, event);
}

void QQSetup::refitToPage()
{
    QWizardPage *page = currentPage();
    if (!page)
        return;
    keepLeastSizes();
    const QSize needed = page->minimumSizeHint();
    if (needed != pageMinimum_) {
        pageMinimum_ = needed;
        // Setting a format lays the wizard out again, minimum size included.
        setTitleFormat(titleFormat());
    }
    followPreferredHeight(page);
}

void QQSetup::followPreferredHeight(QWizardPage *page)
{
    const int preferred = page->sizeHint().height();
    const bool grew = page == preferredPage_ && page->width() == preferredWidth_ && preferred > preferredHeight_;
    if (grew)
        growWindowTowards(page, preferred - preferredLack_ - page->height());
    preferredPage_ = page;
    preferredWidth_ = page->width();
    preferredHeight_ = preferred;
    preferredLack_ = std::max(0, preferred - page->height());
}
