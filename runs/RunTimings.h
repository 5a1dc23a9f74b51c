// The waits and time-outs of the runs, as fields with the values a real
// generator and its bootloader need. Tests against the simulated generator,
// which restarts, erases and answers sooner, shorten them; nothing else
// should.
#pragma once

#include <string>

class KorvoIo;
class Stm32Bootload;

struct RunTimings {
    // Firmware runs.
    // The generator restarting into its bootloader before the port is
    // opened again.
    unsigned bootloaderStartMs = 1000;
    // A generator asked at 8N1 whether its firmware runs, when the
    // bootloader did not answer.
    unsigned firmwareAnswerMs = 1500;
    // The bootloader: an ordinary answer, the quiet line before the first
    // 0x7F, each 0x7F once it is known to listen, an erase of the whole
    // flash, a 128 KiB sector and an STM32F1 page of a page or sector list
    // (the smaller sectors take their share of sectorEraseMs, see
    // Stm32Bootload::unitEraseMs), the pause after a global ERASE.
    unsigned bootAnswerMs = 2000;
    unsigned bootQuietMs = 2000;
    unsigned bootResyncMs = 500;
    unsigned eraseMs = 40000;
    unsigned sectorEraseMs = 4000;
    unsigned pageEraseMs = 40;
    unsigned globalErasePauseMs = 500;

    // Pattern runs: the pattern position's erase, an answer to it that
    // comes late, and the pause after each picture block.
    unsigned patternEraseMs = 120000;
    unsigned patternLateAnswerMs = 5000;
    unsigned blockPauseMs = 1;

    // Sets the bootloader client's waits, or the generator connection's.
    void applyTo(Stm32Bootload &loader) const;
    void applyTo(KorvoIo &korvoIo) const;

    // Reads "name=ms,name=ms" (the field names above) over the defaults.
    // False, with *error set, for an unknown name or a value that is not a
    // whole number of milliseconds (error may be null); then *timings is
    // left as it was.
    static bool parse(const std::string &text, RunTimings *timings, std::string *error);
};
