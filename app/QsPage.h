// The page class of every wizard page: a step check box for the wizard's side
// list and a completeness flag that the page's owner sets.
#pragma once

#include <QCheckBox>
#include <QPointer>
#include <QWizardPage>

class QsPage : public QWizardPage {
    Q_OBJECT

public:
    explicit QsPage(const char *title, const char *stepText = nullptr, QWidget *parent = nullptr);
    ~QsPage() override;

    // Sets the flag isComplete() returns and tells the wizard to re-read it.
    void setComplete(bool value);

    // Page builders register fields on pages they do not derive from.
    using QWizardPage::registerField;

    bool validatePage() override;
    bool isComplete() const override;

    // Shown in the wizard's side list, which owns it once the page is added;
    // the page deletes it only if nothing else has.
    QPointer<QCheckBox> stepBox;
    bool complete;

protected:
    // The side list ticks finished steps only: shown, a page's step is the
    // current one, enabled and unticked; left forward, it is ticked.
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
};
