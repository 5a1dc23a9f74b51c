/*
 * Exposes a label's text as a property that a wizard field can follow.
 */
#include "MagicLabel.h"

#include "QsPage.h"

MagicLabel::MagicLabel(const QString &text)
    : QLabel(text)
{
}

MagicLabel::MagicLabel() = default;

QString MagicLabel::ltext() const
{
    return text();
}

void MagicLabel::setLtext(const QString &s)
{
    setText(s);
    // Calling setText directly would change the label without this signal.
    emit ltextChanged(s);
}

void MagicLabel::registerAsField(const char *name, QsPage *page)
{
    page->registerField(QString::fromUtf8(name), this, "ltext", SIGNAL(ltextChanged(const QString &)));
}
