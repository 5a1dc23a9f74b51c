#include "KorvoFwLoader.h"

#include "Korvo.h"

KorvoFwLoader::KorvoFwLoader(Korvo *wizard)
    : wizard(wizard)
{
}

bool KorvoFwLoader::progress(double percent)
{
    if (wizard)
        wizard->setProgress(percent);
    return true;
}
