// The widgets that let a page be made smaller than their natural size: a
// picture drawn whole with its aspect kept, and buttons in as many columns
// as the width takes, two labels at the ends of a line or on a line each.
#include <algorithm>
#include <string>

#include <QCoreApplication>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "FitWidgets.h"
#include "RunClock.h"
#include "TextFit.h"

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

namespace {

void layOutNow()
{
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
}

} // namespace

// A run's phase and clock over a bar: side by side where the line takes both
// at their longest, else the clock on a line of its own under the phase, at
// the right. At any one width the row keeps its arrangement and its height
// whatever the two show (nothing, a phase, an elapsed time, a long estimate):
// nothing under it moves, and it never needs more than the wider text.
TEST(TwoEndsRow, OneLineOrTwoByTheLongestTextsNeverWiderThanEither)
{
    const QString longestPhase = QStringLiteral("Switching to the bootloader");
    const QString longestClock = QStringLiteral("Elapsed 8:88:88, about 8:88:88 left");
    const struct {
        const char *name;
        QString phase, clock;
    } states[] = {
        {"before a run", QString(), QString()},
        {"a phase", QStringLiteral("Uploading picture"), QString()},
        {"elapsed", QStringLiteral("Uploading picture"), QStringLiteral("Elapsed 0:04")},
        {"an estimate", QStringLiteral("Uploading picture"), QStringLiteral("Elapsed 0:04, about 9:58 left")},
        {"the longest", longestPhase, longestClock},
    };

    QWidget window;
    auto *column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *phase = new QLabel;
    auto *clock = new QLabel;
    for (QLabel *label : {phase, clock})
        label->setMinimumHeight(label->fontMetrics().height());
    auto *row = new TwoEndsRow(phase, clock);
    row->setLongestTexts({QStringLiteral("Erasing"), longestPhase}, {longestClock});
    column->addWidget(row);
    auto *below = new QLabel(QStringLiteral("Under the row"));
    column->addWidget(below);
    column->addStretch(1);

    const int phaseWidth = phase->fontMetrics().size(0, longestPhase).width();
    const int clockWidth = clock->fontMetrics().size(0, longestClock).width();
    const int lineHeight = phase->fontMetrics().height();
    window.show();
    // Each width and how the row lies there: one line, or two.
    const struct {
        int width;
        bool oneLine;
    } widths[] = {
        {phaseWidth + clockWidth + 200, true},
        {phaseWidth + clockWidth + 12, true},
        {phaseWidth + clockWidth, false},
        {std::max(phaseWidth, clockWidth) + 20, false},
        {std::max(phaseWidth, clockWidth), false},
    };
    for (const auto &w : widths) {
        window.resize(w.width, 300);
        int height = -1;
        int belowTop = -1;
        for (const auto &state : states) {
            const std::string at = std::to_string(w.width) + " px, " + state.name;
            phase->setText(state.phase);
            clock->setText(state.clock);
            layOutNow();
            ASSERT_EQ(row->width(), w.width) << at;
            EXPECT_EQ(row->oneLineAt(w.width), w.oneLine) << at;
            EXPECT_EQ(row->height(), w.oneLine ? lineHeight : 2 * lineHeight) << at;
            EXPECT_EQ(row->heightForWidth(w.width), row->height()) << at;
            if (height < 0) {
                height = row->height();
                belowTop = below->y();
            }
            EXPECT_EQ(row->height(), height) << at;
            EXPECT_EQ(below->y(), belowTop) << at;
            // No wider than the clock's text or the phase's longest word
            // (where it must, the phase wraps).
            int wider = state.clock.isEmpty() ? 0 : clock->fontMetrics().size(0, state.clock).width();
            for (const QString &word : state.phase.split(QLatin1Char(' '), Qt::SkipEmptyParts))
                wider = std::max(wider, phase->fontMetrics().size(0, word).width());
            EXPECT_EQ(row->minimumSizeHint().width(), wider) << at;
            EXPECT_EQ(textfit::describe(textfit::clippedTexts(&window)), "") << at;
            // The clock at the row's right end; on a line of its own under
            // the phase, or beside it.
            EXPECT_EQ(clock->geometry().right(), row->width() - 1) << at;
            EXPECT_TRUE(clock->alignment() & Qt::AlignRight) << at;
            if (w.oneLine) {
                EXPECT_EQ(clock->y(), phase->y()) << at;
                EXPECT_LE(phase->geometry().right(), clock->x()) << at;
            } else {
                EXPECT_GE(clock->y(), phase->geometry().bottom() + 1) << at;
            }
        }
    }
}

// Narrower than the clock's longest text (the firmware page, beside its
// check box): the estimate goes under the elapsed time and the phase wraps,
// from before a run, so that the row's height and what lies under it stay
// put while the texts change, and nothing is cut off.
TEST(TwoEndsRow, BreaksTheClockAndWrapsThePhaseWhereNeitherFits)
{
    const QString longestPhase = QStringLiteral("Switching to the bootloader");
    const QString longestClock = QStringLiteral("Elapsed 8:88:88, about 8:88:88 left");
    const struct {
        const char *name;
        QString phase, clock;
    } states[] = {
        {"before a run", QString(), QString()},
        {"a short phase", QStringLiteral("Writing"), QStringLiteral("Elapsed 0:04")},
        {"an estimate", QStringLiteral("Reading back"), QStringLiteral("Elapsed 0:04, about 0:58 left")},
        {"the longest", longestPhase, longestClock},
        {"after a run", QString(), QStringLiteral("Elapsed 1:02")},
    };

    QWidget window;
    auto *column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *phase = new QLabel;
    auto *clock = new RunClockLabel;
    for (QLabel *label : {phase, static_cast<QLabel *>(clock)})
        label->setMinimumHeight(label->fontMetrics().height());
    auto *row = new TwoEndsRow(phase, clock);
    row->setLongestTexts({longestPhase}, {longestClock});
    row->setRightBreak(&RunClockLabel::onTwoLines);
    QObject::connect(row, &TwoEndsRow::rightBroken, clock, &RunClockLabel::setOnTwoLines);
    column->addWidget(row);
    auto *below = new QLabel(QStringLiteral("Under"));
    column->addWidget(below);
    column->addStretch(1);

    const QFontMetrics metrics = clock->fontMetrics();
    const int clockWidth = metrics.size(0, longestClock).width();
    const int brokenWidth = metrics.size(0, RunClockLabel::onTwoLines(longestClock)).width();
    ASSERT_LT(brokenWidth, clockWidth);
    window.show();
    const struct {
        int width;
        TwoEndsRow::Arrangement arrangement;
    } widths[] = {
        {clockWidth, TwoEndsRow::TwoLines},
        {clockWidth - 1, TwoEndsRow::RightBroken},
        {brokenWidth + 4, TwoEndsRow::RightBroken},
    };
    for (const auto &w : widths) {
        window.resize(w.width, 300);
        int height = -1;
        int belowTop = -1;
        for (const auto &state : states) {
            const std::string at = std::to_string(w.width) + " px, " + state.name;
            phase->setText(state.phase);
            clock->setText(state.clock);
            layOutNow();
            ASSERT_EQ(row->width(), w.width) << at;
            EXPECT_EQ(row->arrangementAt(w.width), w.arrangement) << at;
            if (height < 0) {
                height = row->height();
                belowTop = below->y();
            }
            EXPECT_EQ(row->height(), height) << at;
            EXPECT_EQ(below->y(), belowTop) << at;
            EXPECT_LE(row->minimumSizeHint().width(), w.width) << at;
            EXPECT_EQ(textfit::describe(textfit::clippedTexts(&window)), "") << at;
            // The words stay the clock's; an estimate is under the elapsed
            // time only where the row is too narrow for it.
            QString oneLine = clock->text();
            EXPECT_EQ(oneLine.replace(QLatin1Char('\n'), QLatin1Char(' ')), state.clock) << at;
            EXPECT_EQ(clock->text().contains(QLatin1Char('\n')),
                      w.arrangement == TwoEndsRow::RightBroken && state.clock.contains(QLatin1Char(','))) << at;
        }
    }
    // Wider again: the estimate back beside the elapsed time.
    clock->setText(longestClock);
    window.resize(clockWidth + 40, 300);
    layOutNow();
    EXPECT_EQ(clock->text(), longestClock);
}
