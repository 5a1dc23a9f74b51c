/*
 * Hands the configured waits to the objects that do the waiting, and reads changes to them from a
 * text list. Parsing comes first and applying after it, since applying copies the numbers and
 * later changes to the timings do not reach the target.
 */
#include "RunTimings.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "KorvoIo.h"
#include "Stm32Bootload.h"

// The waits bootloaderStartMs and firmwareAnswerMs are passed on by neither overload; code that
// needs them reads the fields.
void RunTimings::applyTo(Stm32Bootload &loader) const
{
    loader.timeoutMs = bootAnswerMs;
    loader.timings.quietMs = bootQuietMs;
    loader.timings.resyncMs = bootResyncMs;
    loader.timings.eraseMs = eraseMs;
    loader.timings.sectorEraseMs = sectorEraseMs;
    loader.timings.pageEraseMs = pageEraseMs;
    loader.timings.globalErasePauseMs = globalErasePauseMs;
}

void RunTimings::applyTo(KorvoIo &korvoIo) const
{
    korvoIo.eraseWaitMs = patternEraseMs;
    korvoIo.lateAnswerMs = patternLateAnswerMs;
    korvoIo.blockPauseMs = blockPauseMs;
}

bool RunTimings::parse(const std::string &text, RunTimings *timings, std::string *error)
{
    // Maps each name to its member. A new field can be set by text only once it has a row here.
    const std::pair<const char *, unsigned RunTimings::*> fields[] = {
        {"bootloaderStartMs", &RunTimings::bootloaderStartMs},
        {"firmwareAnswerMs", &RunTimings::firmwareAnswerMs},
        {"bootAnswerMs", &RunTimings::bootAnswerMs},
        {"bootQuietMs", &RunTimings::bootQuietMs},
        {"bootResyncMs", &RunTimings::bootResyncMs},
        {"eraseMs", &RunTimings::eraseMs},
        {"sectorEraseMs", &RunTimings::sectorEraseMs},
        {"pageEraseMs", &RunTimings::pageEraseMs},
        {"globalErasePauseMs", &RunTimings::globalErasePauseMs},
        {"patternEraseMs", &RunTimings::patternEraseMs},
        {"patternLateAnswerMs", &RunTimings::patternLateAnswerMs},
        {"blockPauseMs", &RunTimings::blockPauseMs},
    };
    // Work on a copy, so that in "eraseMs=5000,blockPauseMs=x" the bad second item also discards
    // the first.
    RunTimings read = *timings;
    std::istringstream items(text);
    std::string item;
    while (std::getline(items, item, ',')) {
        if (item.empty())
            continue;
        const size_t equals = item.find('=');
        const std::string name = item.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : item.substr(equals + 1);
        unsigned RunTimings::*field = nullptr;
        for (const auto &known : fields)
            if (name == known.first)
                field = known.second;
        if (!field) {
            if (error)
                *error = "unknown timing '" + name + "'";
            return false;
        }
        char *end = nullptr;
        errno = 0;
        // An empty value skips the conversion and leaves end null, so the test below must check
        // for empty before it reads *end. The minus sign needs its own test because strtoul
        // accepts "-5" and wraps it round.
        const unsigned long ms = value.empty() ? 0 : std::strtoul(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || value[0] == '-' || errno == ERANGE || ms > 3600000ul) {
            if (error)
                *error = "timing '" + name + "' needs a whole number of milliseconds up to 3600000, not '" + value + "'";
            return false;
        }
        read.*field = static_cast<unsigned>(ms);
    }
    *timings = read;
    return true;
}
