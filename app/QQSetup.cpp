#include "QQSetup.h"

#include <algorithm>

#include <QBoxLayout>
#include <QColor>
#include <QEvent>
#include <QPainter>
#include <QPalette>
#include <QTimer>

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
    if (banner.devicePixelRatio() > 1.0) {
        sharpBanner_ = banner;
        QPixmap blank(banner.size() / banner.devicePixelRatio());
        blank.fill(Qt::transparent);
        setPixmap(QWizard::BannerPixmap, blank);
        // The header exists once a page is shown.
        connect(this, &QWizard::currentIdChanged, this, [this] { showSharpBanner(); });
    } else {
        setPixmap(QWizard::BannerPixmap, banner);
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

// The banner over the wizard's header, under its title and logo.
class BannerOverlay : public QWidget {
public:
    BannerOverlay(const QPixmap &banner, QWidget *header)
        : QWidget(header)
        , banner_(banner)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setGeometry(QRect(QPoint(0, 0), banner.size() / banner.devicePixelRatio()));
        lower();
        show();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.drawPixmap(rect(), banner_);
    }

private:
    QPixmap banner_;
};

} // namespace

void QQSetup::showSharpBanner()
{
    if (bannerOverlay_ || sharpBanner_.isNull())
        return;
    // The header is the one widget of the banner's size and two pixels of
    // rule below it, fixed.
    const QSize header = sharpBanner_.size() / sharpBanner_.devicePixelRatio() + QSize(0, 2);
    for (QWidget *w : findChildren<QWidget *>()) {
        if (w->minimumSize() == header && w->maximumSize() == header) {
            bannerOverlay_ = new BannerOverlay(sharpBanner_, w);
            return;
        }
    }
}

bool QQSetup::eventFilter(QObject *watched, QEvent *event)
{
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
    const QSize needed = page->minimumSizeHint();
    if (needed == pageMinimum_)
        return;
    pageMinimum_ = needed;
    // Setting a format lays the wizard out again, minimum size included.
    setTitleFormat(titleFormat());
}
