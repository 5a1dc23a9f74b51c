/*
 * Maps the bootloader's write progress into a span: 50 % in a span of 20 to 60 reports 40.
 */
#include "KorvoFwLoader.h"

#include "PortOpen.h"

KorvoFwLoader::KorvoFwLoader(KorvoProgress *report)
    : report(report)
{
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
