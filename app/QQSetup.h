// A wizard whose side widget lists the step check boxes of its pages. Its
// pictures may be drawings for a scaled screen (a device pixel ratio above
// 1), drawn sharp at their size in device-independent pixels.
#pragma once

#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QVBoxLayout>
#include <QWizard>

class QsPage;

class QQSetup : public QWizard {
    Q_OBJECT

public:
    QQSetup(const QString &title, const QPixmap &banner, const QPixmap &watermark, const QPixmap &logo,
            QWidget *parent);
    ~QQSetup() override;

    // Adds page under id and lists its step box at position id of the side
    // list (at the end when the list is shorter).
    virtual void addSetupPage(QsPage *page, int id);
    virtual void createPages() = 0;

    // As wide as the banner (or as the pages need, when more).
    QSize sizeHint() const override;

    QVBoxLayout *sideLayout;

protected:
    // Watches the pages' layouts (see refitToPage).
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // QWizard sets the window's minimum size only when it shows a page: when
    // the current page needs more room later (a status text that wraps onto
    // more lines, an opened Details area), the minimum is set again, so that
    // the window cannot be made small enough to squeeze the page.
    void refitToPage();
    // What the current page would like grew at the same width (a status
    // text that takes more lines, a row that appeared during a run): the
    // window grows, as far as the screen allows, until the page lacks no
    // more of that height than before, so that what had its room keeps it
    // (the pattern positions get no scroll bar for a status line's second
    // line) and a window the user made lower stays as much lower. A page
    // the user made narrower wraps its texts onto more lines and would like
    // more height too: the window is left as the user made it.
    void followPreferredHeight(QWizardPage *page);
    // QWizard sizes its header by the banner's pixels, not by its device-
    // independent size, and fixes the header and the window at that width:
    // it gets a blank banner of the drawing's size, and the drawing is shown
    // across the header by a widget of our own.
    void showBanner();
    // Lets the header and the window be wider than the banner.
    void freeWidth();
    // The least size of the window and of its side strip follow what they
    // hold, in whatever font: QWizard ties the window's least width to the
    // banner's, however wide the page must be (a row of texts that grew
    // during a run), and lets the watermark, which holds the side widget,
    // be made 1 pixel high and no wider than its picture, however large the
    // step boxes' font.
    void keepLeastSizes();

    QPixmap banner_;
    QPointer<QWidget> header_;
    QSize pageMinimum_;
    QPointer<QWizardPage> preferredPage_;
    int preferredWidth_ = 0;
    int preferredHeight_ = 0;
    int preferredLack_ = 0;
    bool refitPending_ = false;
};
