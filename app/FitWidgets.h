// Widgets that fit whatever room the window gives them, so that a page can
// be made smaller than their natural size without being squeezed.
#pragma once

#include <functional>

#include <QLabel>
#include <QList>
#include <QProgressBar>
#include <QScrollArea>
#include <QStringList>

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

// Two labels on one line, the first at its left end and the second at its
// right end. Where the line is too narrow for both, the second goes onto a
// line of its own under the first, still at the right; where it is too
// narrow even for the second's text, that text is shown broken onto two
// lines (setRightBreak), when it can be; the first wraps where the row is
// too narrow for its text. Which of these it is, is decided on the longest
// texts each is expected to show (setLongestTexts) as well as on the texts
// shown now, so that at a given width the two keep their arrangement and
// height while their texts change. It never needs more width than the wider
// of the two texts (the second's as broken, when it can be; the first's
// longest word). QWizard lays its pages out without height-for-width: the
// least height asked for is the one for the present width.
class TwoEndsRow : public QWidget {
    Q_OBJECT

public:
    enum Arrangement { OneLine, TwoLines, RightBroken };

    TwoEndsRow(QLabel *left, QLabel *right, QWidget *parent = nullptr);

    void setLongestTexts(const QStringList &left, const QStringList &right);
    // How the right label's text, given on one line, is shown broken onto
    // two ("\n" between them); it is to be shown so while rightBroken(true)
    // holds.
    void setRightBreak(std::function<QString(const QString &)> breakText);
    Arrangement arrangementAt(int width) const;
    bool oneLineAt(int width) const { return arrangementAt(width) == OneLine; }

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // The right label is to show its text broken onto two lines, or not.
    void rightBroken(bool broken);

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // The size a label needs for text, its margins included.
    static QSize textSize(const QLabel *label, const QString &text);
    // The text a label shows, on one line.
    static QString oneLineText(const QLabel *label);
    // The width a label keeps room for: its present or its longest text,
    // on one line.
    static int roomFor(const QLabel *label, const QStringList &longest);
    static int lineHeight(const QLabel *label);
    // The height the left label keeps at width.
    int leftHeight(int width) const;
    // The height the right label keeps for its text broken.
    int brokenHeight() const;
    int gap() const;
    void place();

    QLabel *left_;
    QLabel *right_;
    QStringList longestLeft_;
    QStringList longestRight_;
    std::function<QString(const QString &)> breakRight_;
    Arrangement arrangement_ = TwoLines;
    bool broken_ = false;
};
