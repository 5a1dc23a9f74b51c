// Whether every text a window shows fits the widget that shows it: each
// visible label, check box, radio button and push button, measured with its
// own font against the room its style leaves for the text. QLabel and the
// buttons never elide: a text wider or taller than that room is drawn cut
// off ("Verify afte").
#pragma once

#include <algorithm>
#include <cmath>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextDocument>
#include <QTextOption>
#include <QToolButton>
#include <QWidget>

namespace textfit {

// What a clipped text needs and has, in device-independent pixels.
struct Clipped {
    std::string kind;
    std::string text;
    int neededWidth = 0;
    int width = 0;
    int neededHeight = 0;
    int height = 0;
};

inline std::ostream &operator<<(std::ostream &os, const Clipped &c)
{
    return os << c.kind << " \"" << c.text << "\": needs " << c.neededWidth << " x " << c.neededHeight << ", has "
              << c.width << " x " << c.height;
}

// The text as a label lays it out: rich text as a document, plain text as
// QPainter::drawText does, wrapped at width or on lines of its own.
inline QSize laidOut(const QLabel *label, int width)
{
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (!rich) {
        const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextExpandTabs | (label->wordWrap() ? Qt::TextWordWrap : 0);
        return label->fontMetrics()
            .boundingRect(QRect(0, 0, label->wordWrap() ? width : 0xffffff, 0xffffff), flags, label->text())
            .size();
    }
    QTextDocument doc;
    doc.setDocumentMargin(0);
    doc.setDefaultFont(label->font());
    QTextOption option = doc.defaultTextOption();
    option.setWrapMode(label->wordWrap() ? QTextOption::WordWrap : QTextOption::ManualWrap);
    doc.setDefaultTextOption(option);
    doc.setHtml(label->text());
    if (label->wordWrap())
        doc.setTextWidth(width);
    return QSize(int(std::ceil(doc.idealWidth() - 0.01)), int(std::ceil(doc.size().height() - 0.01)));
}

inline void checkLabel(const QLabel *label, std::vector<Clipped> &out)
{
    if (label->text().isEmpty())
        return;
    const QRect room = label->contentsRect().marginsRemoved(
        QMargins(label->margin(), label->margin(), label->margin(), label->margin()));
    const QSize needed = laidOut(label, room.width());
    if (needed.width() > room.width() || needed.height() > room.height())
        out.push_back({"label", label->text().toStdString(), needed.width(), room.width(), needed.height(),
                       room.height()});
}

// The room a button's style leaves for its text: beside the indicator of a
// check box or radio button, inside the bevel of a push button.
inline QRect textRoom(const QAbstractButton *button, QStyleOptionButton &option)
{
    option.initFrom(button);
    option.text = button->text();
    option.icon = button->icon();
    option.iconSize = button->iconSize();
    QStyle *style = button->style();
    if (qobject_cast<const QCheckBox *>(button))
        return style->subElementRect(QStyle::SE_CheckBoxContents, &option, button);
    if (qobject_cast<const QRadioButton *>(button))
        return style->subElementRect(QStyle::SE_RadioButtonContents, &option, button);
    QRect room = style->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    if (!button->icon().isNull())
        room.setWidth(room.width() - button->iconSize().width() - 4);
    return room;
}

inline void checkButton(const QAbstractButton *button, std::vector<Clipped> &out)
{
    if (button->text().isEmpty())
        return;
    // A tool button's text and arrow have no room of their own in its
    // style: it needs the size it asks for.
    if (auto *tool = qobject_cast<const QToolButton *>(button)) {
        const QSize needed = tool->sizeHint();
        if (needed.width() > tool->width() || needed.height() > tool->height())
            out.push_back({"tool button", tool->text().toStdString(), needed.width(), tool->width(), needed.height(),
                           tool->height()});
        return;
    }
    QStyleOptionButton option;
    const QRect room = textRoom(button, option);
    const QSize needed = button->fontMetrics().size(Qt::TextShowMnemonic, button->text());
    if (needed.width() > room.width() || needed.height() > room.height()) {
        const char *kind = qobject_cast<const QCheckBox *>(button)      ? "check box"
                           : qobject_cast<const QRadioButton *>(button) ? "radio button"
                                                                        : "button";
        out.push_back({kind, button->text().toStdString(), needed.width(), room.width(), needed.height(),
                       room.height()});
    }
}

// Every clipped text among the visible widgets of window.
inline std::vector<Clipped> clippedTexts(const QWidget *window)
{
    std::vector<Clipped> out;
    for (const QWidget *w : window->findChildren<QWidget *>()) {
        if (!w->isVisible() || w->width() <= 0 || w->height() <= 0)
            continue;
        if (auto *label = qobject_cast<const QLabel *>(w))
            checkLabel(label, out);
        else if (auto *button = qobject_cast<const QAbstractButton *>(w))
            checkButton(button, out);
    }
    return out;
}

inline std::string describe(const std::vector<Clipped> &clipped)
{
    std::string s;
    for (const Clipped &c : clipped) {
        std::ostringstream line;
        line << c;
        s += "\n  " + line.str();
    }
    return s;
}

} // namespace textfit
