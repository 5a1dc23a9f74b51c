// Widgets that fit whatever room the window gives them, so that a page can
// be made smaller than their natural size without being squeezed.
#pragma once

#include <QLabel>
#include <QList>
#include <QProgressBar>
#include <QScrollArea>

class QAbstractButton;
class QGridLayout;

// A label for a picture: its pixmap is drawn whole, scaled down to the
// label's size with its aspect ratio kept, and centred. A pixmap smaller
// than the label is drawn at its own size. It may be made as small as
// minimumSide on either side.
class PictureLabel : public QLabel {
    Q_OBJECT

public:
    explicit PictureLabel(QWidget *parent = nullptr);

    QSize minimumSizeHint() const override;
    // Where the pixmap is drawn, in the label's coordinates; empty without
    // one.
    QRect pictureRect() const;

    static constexpr int minimumSide = 48;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A progress bar that may be made narrow. QProgressBar will not be narrower
// than seven of its style's chunks and four digits, and a Windows theme may
// draw chunks 49 pixels wide: about 370 pixels, more than a page has beside
// its Start button (the wizard is as wide as its banner). It still would
// like that width, and takes what its row leaves, down to three times the
// width of "100%" when lying horizontally.
class FitProgressBar : public QProgressBar {
    Q_OBJECT

public:
    explicit FitProgressBar(QWidget *parent = nullptr);

    QSize minimumSizeHint() const override;
};

// A scrolled grid of buttons that puts as many of them in a row as its
// width takes (at most maxColumns), so that a narrow window gets more rows
// and a low one scrolls. It would like to be preferredColumns wide and as
// tall as all its rows; it can be made as small as one button.
class ButtonFlowArea : public QScrollArea {
    Q_OBJECT

public:
    explicit ButtonFlowArea(QWidget *parent = nullptr);

    void addButton(QAbstractButton *button);
    int columns() const { return columns_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    int maxColumns = 5;
    int preferredColumns = 3;

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The scroll bar's room at the grid's right while the bar is hidden.
    void keepScrollBarRoom();
    // Lays the buttons out in rows of columns, when that is a change.
    void layOut(int columns);
    int columnsFor(int width) const;
    QSize cellSize() const;

    QWidget *inner_;
    QGridLayout *grid_;
    QList<QAbstractButton *> buttons_;
    int columns_ = 0;
};
