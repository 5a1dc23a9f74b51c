// What the simulated generator holds once a stopped run has ended, as its
// log and its flash show it: for the tests that stop a wizard or korvo-cli
// run at each point and check what it says against the generator.
// (Needs the simulator's library, as FlashAfter.h does.)
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "BootSimSupport.h"
#include "FlashAfter.h"

namespace bootsim {

enum class Holds {
    Unchanged,          // nothing was sent that changes it: its old firmware answers
    OldFlashBootloader, // restarted into its bootloader; the flash as it was
    FlashPartlyErased,  // in its bootloader; part of the image's pages erased, nothing written
    FlashPartlyWritten, // in its bootloader; erased and part of the image written
    ImageNotStarted,    // in its bootloader; the whole image in its flash, never started
    ImageStarted,       // GO started the image
    LeftInBootloader,   // in its bootloader, where it was before the run; the flash as it was
    PositionIncomplete, // the position was erased; no whole picture went in
    PreviewIncomplete,  // the whole picture went in, the preview did not
};

inline const char *name(Holds h)
{
    switch (h) {
    case Holds::Unchanged: return "Unchanged";
    case Holds::OldFlashBootloader: return "OldFlashBootloader";
    case Holds::FlashPartlyErased: return "FlashPartlyErased";
    case Holds::FlashPartlyWritten: return "FlashPartlyWritten";
    case Holds::ImageNotStarted: return "ImageNotStarted";
    case Holds::ImageStarted: return "ImageStarted";
    case Holds::LeftInBootloader: return "LeftInBootloader";
    case Holds::PositionIncomplete: return "PositionIncomplete";
    case Holds::PreviewIncomplete: return "PreviewIncomplete";
    }
    return "?";
}

// What a firmware run (position < 0) or a pattern run to position left:
// log is the simulator's, flash its dumped flash, image the firmware the run
// wrote at the flash's start; startedInBootloader for a run that began at a
// bootloader an earlier switch had started.
inline Holds stoppedRunHolds(const std::string &log, const std::vector<uint8_t> &flash,
                             const std::vector<uint8_t> &image, int position, bool startedInBootloader = false)
{
    if (position >= 0) {
        char slot[16];
        std::snprintf(slot, sizeof slot, "%02d", position);
        if (log.find("picture for pattern position " + std::string(slot) + " received") != std::string::npos)
            return Holds::PreviewIncomplete;
        if (log.find("pattern position " + std::string(slot) + " erased") != std::string::npos)
            return Holds::PositionIncomplete;
        return Holds::Unchanged;
    }
    if (log.find("starting the application") != std::string::npos)
        return Holds::ImageStarted;
    if (log.find("restarting into the system bootloader") == std::string::npos)
        return Holds::Unchanged;
    if (startedInBootloader && (flash.empty() || flash == oldFlash()))
        return Holds::LeftInBootloader;
    if (flash == flashAfter(oldFlash(), {{FlashBase, image}}))
        return Holds::ImageNotStarted;
    if (!loggedWrites(log).empty())
        return Holds::FlashPartlyWritten;
    if (!flash.empty() && flash != oldFlash())
        return Holds::FlashPartlyErased;
    return Holds::OldFlashBootloader;
}

} // namespace bootsim
