// The widgets that let a page be made smaller than their natural size: a
// picture drawn whole with its aspect kept, and buttons in as many columns
// as the width takes.
#include <QCoreApplication>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>

#include <gtest/gtest.h>

#include "FitWidgets.h"

TEST(PictureLabel, DrawsThePictureWholeWithItsAspectAtEverySize)
{
    const struct {
        QSize picture, label, drawn;
    } cases[] = {
        {{320, 240}, {320, 240}, {320, 240}}, // room for all of it
        {{320, 240}, {500, 400}, {320, 240}}, // more room: not blown up
        {{320, 240}, {320, 148}, {197, 148}}, // low: narrower, not squashed
        {{320, 240}, {160, 300}, {160, 120}}, // narrow
        {{320, 213}, {100, 100}, {100, 66}},
        {{80, 240}, {200, 120}, {40, 120}},
    };
    for (const auto &c : cases) {
        QPixmap picture(c.picture);
        picture.fill(Qt::darkCyan);
        PictureLabel label;
        label.setPixmap(picture);
        label.resize(c.label);
        const QRect drawn = label.pictureRect();
        EXPECT_EQ(drawn.size(), c.drawn) << c.label.width() << "x" << c.label.height();
        EXPECT_TRUE(label.rect().contains(drawn));
    }
    PictureLabel label;
    QPixmap picture(320, 240);
    label.setPixmap(picture);
    // It can be made small; it would like the picture's size.
    EXPECT_EQ(label.minimumSizeHint(), QSize(PictureLabel::minimumSide, PictureLabel::minimumSide));
    EXPECT_EQ(label.sizeHint(), QSize(320, 240));
    label.setPixmap(QPixmap());
    EXPECT_TRUE(label.pictureRect().isEmpty());
}

TEST(ButtonFlowArea, AsManyColumnsAsTheWidthTakes)
{
    ButtonFlowArea area;
    area.maxColumns = 5;
    area.preferredColumns = 3;
    for (int i = 0; i < 10; ++i) {
        auto *button = new QPushButton;
        button->setFixedSize(100, 50);
        area.addButton(button);
    }
    area.show();
    const int bar = area.verticalScrollBar()->sizeHint().width();
    // Columns of 100 and 6 between them, beside the scroll bar's room.
    const struct {
        int width, columns;
    } cases[] = {{50, 1}, {100 + bar, 1}, {205 + bar, 1}, {206 + bar, 2}, {312 + bar, 3},
                 {418 + bar, 4},  {600, 5},  {2000, 5}};
    for (const auto &c : cases) {
        area.resize(c.width, 200);
        QCoreApplication::processEvents();
        EXPECT_EQ(area.columns(), c.columns) << c.width;
    }
    // As small as one button; as tall as all its rows at its present
    // columns (five now: two rows), as wide as three.
    EXPECT_EQ(area.minimumSizeHint(), QSize(100 + bar, 50));
    EXPECT_EQ(area.sizeHint(), QSize(3 * 100 + 2 * 6 + bar, 2 * 50 + 6));
    // A low area scrolls to the last row.
    area.resize(312 + bar, 120);
    QCoreApplication::processEvents();
    EXPECT_EQ(area.columns(), 3);
    EXPECT_GT(area.verticalScrollBar()->maximum(), 0);
}
