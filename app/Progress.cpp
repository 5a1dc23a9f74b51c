#include "Progress.h"

#include "Korvo.h"

Progress::Progress(Korvo *wizard)
    : wizard(wizard)
{
}

bool Progress::update(double percent)
{
    return wizard->setProgress(percent);
}
