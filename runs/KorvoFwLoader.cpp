#include "KorvoFwLoader.h"

KorvoFwLoader::KorvoFwLoader(KorvoProgress *report)
    : report(report)
{
}

bool KorvoFwLoader::progress(double percent)
{
    ++blocksWritten;
    return report ? report->update(percent) : true;
}
