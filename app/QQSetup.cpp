#include "QQSetup.h"

#include <algorithm>

#include "QsPage.h"

QQSetup::QQSetup(const QString &title, const QPixmap &banner, const QPixmap &watermark, const QPixmap &logo,
                 QWidget *parent)
    : QWizard(parent, Qt::WindowFlags())
{
    setWindowTitle(title);
    setWizardStyle(QWizard::ModernStyle);
    setOption(QWizard::NoCancelButton, false);
    sideLayout = new QVBoxLayout;
    setPixmap(QWizard::BannerPixmap, banner);
    setPixmap(QWizard::WatermarkPixmap, watermark);
    setPixmap(QWizard::LogoPixmap, logo);
    auto *side = new QWidget;
    side->setLayout(sideLayout);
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
    // QBoxLayout does not accept an index past its end: clamp it to append.
    int index = std::min(id, sideLayout->count());
    sideLayout->insertWidget(index, page->stepBox, 0, Qt::Alignment());
}
