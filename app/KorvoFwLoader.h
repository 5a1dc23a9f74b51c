// The bootloader client as the firmware page uses it: write progress goes to
// the wizard's progress bar, and the wizard can stop a write there.
#pragma once

#include "Stm32Bootload.h"

class Korvo;

class KorvoFwLoader : public Stm32Bootload {
public:
    explicit KorvoFwLoader(Korvo *wizard);

    // Shows percent through the wizard (which also handles pending events);
    // false, which stops the write after this block, once the user has asked
    // to stop.
    bool progress(double percent) override;

    // openPort, also for a bootloader that an earlier conversation already
    // synchronised: such a bootloader takes the 0x7F as a command byte and
    // stays silent; a second 0x7F is then that command's (wrong) complement,
    // which it answers with NACK, ready for the next command.
    BootResult reachBootloader(const char *portName);

    Korvo *wizard; // not owned
};
