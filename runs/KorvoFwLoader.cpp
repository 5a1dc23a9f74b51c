#include "KorvoFwLoader.h"

#include "GeneratorProbe.h"
#include "PortOpen.h"

KorvoFwLoader::KorvoFwLoader(KorvoProgress *report)
    : report(report)
{
    // Verify, and a run that finds the generator silent, read its registers
    // before they look for the bootloader.
    static const std::vector<uint8_t> probe = unansweredProbeBytes();
    leadIns = {probe};
}

bool KorvoFwLoader::progress(double percent)
{
    ++blocksWritten;
    return report ? report->update(spanFrom + percent * (spanTo - spanFrom) / 100.0) : true;
}

void KorvoFwLoader::portOpened(const char *portName)
{
    reportLatency(io, portName);
}
