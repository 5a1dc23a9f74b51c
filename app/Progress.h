// The wizard's progress callback: moves the current page's bar and keeps the
// window alive while a device operation runs.
#pragma once

#include "KorvoProgress.h"

class Korvo;

class Progress final : public KorvoProgress {
public:
    explicit Progress(Korvo *wizard);

    // What Korvo::setProgress returns for percent.
    bool update(double percent) override;

    Korvo *wizard;
};
