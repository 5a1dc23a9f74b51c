// The bootloader client as the firmware page uses it: write progress goes to
// the wizard's progress bar.
#pragma once

#include "Stm32Bootload.h"

class Korvo;

class KorvoFwLoader : public Stm32Bootload {
public:
    explicit KorvoFwLoader(Korvo *wizard);

    // Shows percent through the wizard (which also handles pending events)
    // and always goes on.
    bool progress(double percent) override;

    Korvo *wizard; // not owned
};
