/*
 * Opens a pseudo-terminal pair, keeps both ends for the object's lifetime and does its traffic on
 * the master through the FdBytes helpers, so whatever opens path() exchanges bytes with the test.
 */
#include "PtyPeer.h"

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "FdBytes.h"

PtyPeer::PtyPeer()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // An early return leaves slave_ at -1, which makes ok() false; the destructor still closes a
    // master that did open.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        return;
    const char *name = ptsname(master_);
    if (!name)
        return;
    path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    if (slave_ >= 0 && tcgetattr(slave_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
    }
}

PtyPeer::~PtyPeer()
{
    if (master_ >= 0)
        ::close(master_);
    if (slave_ >= 0)
        ::close(slave_);
}

bool PtyPeer::send(const std::vector<uint8_t> &bytes)
{
    return writeAllBytes(master_, bytes);
}

bool PtyPeer::send(const std::string &text)
{
    return send(std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> PtyPeer::receive(int quietMs, size_t max)
{
    return readUntilQuiet(master_, quietMs, max);
}

std::vector<uint8_t> PtyPeer::receiveExactly(size_t n, int timeoutMs)
{
    return readExactly(master_, n, timeoutMs);
}

termios PtyPeer::settings() const
{
    termios t{};
    // On Linux, asking the master returns the settings shared with the terminal end.
    tcgetattr(master_, &t);
    return t;
}
