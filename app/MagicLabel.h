// A label whose text is a property with a change signal, so that it can be a
// wizard field written with QWizard::setField.
#pragma once

#include <QLabel>

class QsPage;

class MagicLabel : public QLabel {
    Q_OBJECT
    Q_PROPERTY(QString ltext READ ltext WRITE setLtext)

public:
    explicit MagicLabel(const QString &text);
    MagicLabel();

    QString ltext() const;

    // Registers the label on page as the wizard field called name (UTF-8).
    void registerAsField(const char *name, QsPage *page);

signals:
    void ltextChanged(const QString &s);

public slots:
    // Emits ltextChanged even when the text is unchanged.
    void setLtext(const QString &s);
};
