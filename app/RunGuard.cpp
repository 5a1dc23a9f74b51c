#include "RunGuard.h"

#include <QAbstractButton>
#include <QWizard>
#include <QWizardPage>

#include "Messages.h"

RunGuard::RunGuard(QWizard *wizard)
    : QObject(wizard)
    , wizard_(wizard)
{
}

void RunGuard::requestStop()
{
    if (running_)
        stop_.store(true);
}

bool RunGuard::askToStop(QWidget *parent)
{
    return askYesNo(parent, tr("Stop the running transfer?"));
}

bool RunGuard::begin(QWizardPage *page, const QList<QWidget *> &locked)
{
    if (running_)
        return false;
    running_ = true;
    stop_.store(false);
    page_ = page;
    locked_.clear();
    for (QWidget *w : locked) {
        if (!w)
            continue;
        locked_.append({QPointer<QWidget>(w), w->isEnabled()});
        w->setEnabled(false);
    }
    // The wizard sets its buttons anew whenever the page's completeness
    // changes; this connection is made after the wizard's own, so it runs
    // after it and takes them away again.
    if (page)
        pageChanges_ = connect(page, &QWizardPage::completeChanged, this, &RunGuard::holdButtons);
    holdButtons();
    return true;
}

void RunGuard::end()
{
    disconnect(pageChanges_);
    for (const auto &entry : locked_) {
        if (entry.first)
            entry.first->setEnabled(entry.second);
    }
    locked_.clear();
    running_ = false;
    // Let the wizard set its buttons from the page as it now stands.
    if (page_)
        emit page_->completeChanged();
    emit runEnded(stop_.load());
}

void RunGuard::holdButtons()
{
    if (!running_)
        return;
    for (QWizard::WizardButton which :
         {QWizard::BackButton, QWizard::NextButton, QWizard::CommitButton, QWizard::FinishButton}) {
        if (QAbstractButton *button = wizard_->button(which))
            button->setEnabled(false);
    }
}

RunGuard::Run::Run(RunGuard &guard, QWizardPage *page, const QList<QWidget *> &locked)
    : guard_(guard)
    , owner_(guard.begin(page, locked))
{
}

RunGuard::Run::~Run()
{
    if (owner_)
        guard_.end();
}
