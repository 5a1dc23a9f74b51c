// The font a widget test lays the wizard out in, as Windows would give it:
// KORVO_TEST_FONT=FILE:POINTS makes the font in FILE (a TrueType file of a
// package scripts/setup.sh installs) the application's font at POINTS,
// fully hinted as Windows' GDI draws it: its advances are whole hinted
// pixels, wider than FreeType's unhinted ones (Tahoma's "Verify after
// writing" at 11 pixels: 98 under Wine and fully hinted, 90 unhinted).
// Qt 5 gives a program on Windows "MS Shell Dlg 2" at 8.25 points (11
// pixels at 96 dpi), which Windows and Wine both substitute with Tahoma;
// message boxes get the message font, Segoe UI at 9 points on Windows. The
// dots per inch come from QT_FONT_DPI (96 at 100 %, 144 at 150 %).
#pragma once

#include <cstdio>
#include <string>

#include <QApplication>
#include <QGuiApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QStringList>

#include <gtest/gtest.h>

#include "HighDpi.h"

// Sets the font KORVO_TEST_FONT names, when it names one. False, with the
// reason in *problem, when it cannot be had.
inline bool useTestFont(std::string *problem)
{
    const QString spec = qEnvironmentVariable("KORVO_TEST_FONT");
    if (spec.isEmpty())
        return true;
    const int colon = spec.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const double points = colon > 0 ? spec.mid(colon + 1).toDouble(&ok) : 0.0;
    if (!ok || points <= 0) {
        *problem = "KORVO_TEST_FONT is not FILE:POINTS: " + spec.toStdString();
        return false;
    }
    const QString file = spec.left(colon);
    const int id = QFontDatabase::addApplicationFont(file);
    const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) {
        *problem = "cannot load the font " + file.toStdString() + " (scripts/setup.sh installs its package)";
        return false;
    }
    QFont font(families.first());
    font.setPointSizeF(points);
    font.setHintingPreference(QFont::PreferFullHinting);
    QApplication::setFont(font);
    // The font asked for, not a fallback.
    if (QFontInfo(QApplication::font()).family() != families.first()) {
        *problem = "the font " + families.first().toStdString() + " is not used";
        return false;
    }
    return true;
}

// The main of a test that lays the wizard out: the offscreen platform
// unless another is given, high-DPI scaling as the program sets it up, and
// the test font. The offscreen screen says 100 dpi, which would add a
// factor of 1.04 to QT_SCALE_FACTOR where a real screen at 100 % or 150 %
// says 96 or 144 (QT_FONT_DPI): without QT_FONT_DPI the factor is rounded.
inline int runWithTestFont(int argc, char **argv, const char *program)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    enableHighDpiScaling();
    if (qEnvironmentVariableIsEmpty("QT_FONT_DPI"))
        QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::Round);
    QApplication app(argc, argv);
    std::string problem;
    if (!useTestFont(&problem)) {
        std::fprintf(stderr, "%s: %s\n", program, problem.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
