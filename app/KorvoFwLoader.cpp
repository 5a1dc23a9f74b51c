/*
 * Adapts the bootloader client to the wizard and retries a silent synchronisation once.
 */
#include "KorvoFwLoader.h"

#include "Korvo.h"
#include "SerialIo.h"

KorvoFwLoader::KorvoFwLoader(Korvo *wizard)
    : wizard(wizard)
{
}

bool KorvoFwLoader::progress(double percent)
{
    return wizard ? wizard->setProgress(percent) : true;
}

BootResult KorvoFwLoader::reachBootloader(const char *portName)
{
    const BootResult result = openPort(portName);
    // A second byte helps only after silence with io present; other results stand.
    if (result != BootNoSync || !io)
        return result;
    io->putByte(SyncByte);
    const uint8_t answer = readByte();
    return answer == Nack || answer == Ack ? BootOk : BootNoSync;
}
