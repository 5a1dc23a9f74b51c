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
    // QWizard sizes its header by the banner's pixels, not by its device-
    // independent size, and fixes the header and the window at that width:
    // it gets a blank banner of the drawing's size, and the drawing is shown
    // across the header by a widget of our own.
    void showBanner();
    // Lets the header and the window be wider than the banner.
    void freeWidth();

    QPixmap banner_;
    QPointer<QWidget> header_;
    QSize pageMinimum_;
    bool refitPending_ = false;
};
