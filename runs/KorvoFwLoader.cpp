#include "KorvoFwLoader.h"

KorvoFwLoader::KorvoFwLoader(KorvoProgress *report)
    : report(report)
{
}

bool KorvoFwLoader::progress(double percent)
{
    ++blocksWritten;
    return report ? report->update(spanFrom + percent * (spanTo - spanFrom) / 100.0) : true;
}
