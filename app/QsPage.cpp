#include "QsPage.h"

#include <QCoreApplication>
#include <QWizard>

QsPage::QsPage(const char *title, const char *stepText, QWidget *parent)
    : QWizardPage(parent)
    , stepBox(new QCheckBox)
    , complete(true)
{
    setTitle(QCoreApplication::translate("QObject", title));
    // A non-empty subtitle makes the wizard draw its header on the page.
    setSubTitle(QStringLiteral(" "));
    stepBox->setText(QString::fromUtf8(stepText ? stepText : title));
    stepBox->setChecked(false);
    stepBox->setEnabled(false);
    // The box shows progress only: the wizard ticks it, the user cannot,
    // neither with the mouse nor by tabbing to it and pressing Space.
    stepBox->setFocusPolicy(Qt::NoFocus);
    stepBox->setAttribute(Qt::WA_TransparentForMouseEvents);
}

QsPage::~QsPage()
{
    delete stepBox.data();
}

void QsPage::setComplete(bool value)
{
    complete = value;
    emit completeChanged();
}

bool QsPage::validatePage()
{
    stepBox->setChecked(true);
    return true;
}

bool QsPage::isComplete() const
{
    return complete;
}

void QsPage::showEvent(QShowEvent *event)
{
    QWizardPage::showEvent(event);
    // The step shown is the step being done: not a finished one, also when
    // Back has led to it again.
    stepBox->setChecked(false);
    stepBox->setEnabled(true);
    if (QWizard *w = wizard())
        w->setOption(QWizard::NoCancelButton, isFinalPage());
}

void QsPage::hideEvent(QHideEvent *event)
{
    QWizardPage::hideEvent(event);
    stepBox->setEnabled(false);
}
