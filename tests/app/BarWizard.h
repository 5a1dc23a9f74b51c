// A wizard with one step page whose progress bar is bound to "bmProgress".
#pragma once

#include <QProgressBar>
#include <QVBoxLayout>

#include "Korvo.h"
#include "QsPage.h"

struct BarWizard {
    Korvo wizard;
    QProgressBar *bar = new QProgressBar;

    BarWizard()
    {
        auto *page = new QsPage("Firmware");
        auto *layout = new QVBoxLayout(page);
        layout->addWidget(bar);
        page->registerField("bmProgress", bar, "value");
        wizard.addSetupPage(page, 3);
    }
};
