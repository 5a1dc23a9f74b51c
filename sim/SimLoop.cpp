/*
 * Runs one device at a time on a pseudo-terminal and gives its traffic the timing of a serial
 * line. Paced input waits in rx_ until its time has come and then goes to the device. What the
 * device sends passes through tx_, through held_ when an adapter latency is set, and through
 * toHost_ to the terminal. A device's request to switch or hang up is only noted, and run acts on
 * it once the device's call has returned. openTerminal has to come before run.
 */
#include "SimLoop.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include "SimLog.h"

namespace sim {

namespace {

uint64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Devices are ticked at least this often.
constexpr uint64_t tickNs = 2000000;

} // namespace

SimLoop::SimLoop(const LoopOptions &options, std::unique_ptr<SimDevice> generator,
                 std::unique_ptr<SimDevice> bootloader)
    : options_(options), generator_(std::move(generator)), bootloader_(std::move(bootloader))
{
    current_ = generator_.get();
}

SimLoop::~SimLoop()
{
    closeTerminal();
}

void SimLoop::closeTerminal()
{
    if (master_ >= 0)
        ::close(master_);
    if (slave_ >= 0)
        ::close(slave_);
    master_ = slave_ = -1;
}

bool SimLoop::link(const std::string &path)
{
    // A new link beside the old name, then renamed over it: the name never
    // points nowhere while the terminal is there.
    const std::string fresh = options_.linkPath + ".new";
    ::unlink(fresh.c_str());
    if (::symlink(path.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), options_.linkPath.c_str()) != 0) {
        logLine("cannot link %s to %s: %s", options_.linkPath.c_str(), path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Bytes still under way in either direction are lost with the cable, but neither device is reset,
// so each keeps its state. A comebackNs_ other than 0 tells run to open a new terminal at that
// time.
bool SimLoop::goOffline()
{
    if (options_.linkPath.empty())
        return false;
    closeTerminal();
    ::unlink(options_.linkPath.c_str());
    rx_.clear();
    tx_.clear();
    held_.clear();
    toHost_.clear();
    txBlocked_ = false;
    hungUp_ = false;
    comebackNs_ = monotonicNs() + uint64_t(options_.comebackMs) * 1000000u;
    logLine("off the line for %u ms", options_.comebackMs);
    return true;
}

std::string SimLoop::openTerminal()
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        logLine("cannot open a pseudo-terminal: %s", std::strerror(errno));
        return std::string();
    }
    const char *name = ptsname(master_);
    if (!name) {
        logLine("cannot name the pseudo-terminal: %s", std::strerror(errno));
        return std::string();
    }
    std::string path = name;

    // Our own descriptor of the terminal end stays open for the whole run:
    // the client closes and reopens the port (for the bootloader), and
    // without it the master would see a hang-up each time. It is also where
    // the terminal is made raw, so nothing is echoed or translated before
    // the client has opened it.
    slave_ = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    termios settings;
    if (slave_ < 0 || tcgetattr(slave_, &settings) != 0) {
        logLine("cannot open %s: %s", path.c_str(), std::strerror(errno));
        return std::string();
    }
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(slave_, TCSANOW, &settings) != 0) {
        logLine("cannot set %s raw: %s", path.c_str(), std::strerror(errno));
        return std::string();
    }
    // With a non-blocking master, a full terminal makes write fail with EAGAIN, which writeDue
    // handles, instead of stalling the whole loop.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    if (!options_.linkPath.empty()) {
        if (!link(path))
            return std::string();
        return options_.linkPath;
    }
    return path;
}

uint64_t SimLoop::nowMs() const
{
    return monotonicNs() / 1000000u;
}

// The time one character takes, 0 when pacing is off. With 10 bits a character at 115200 baud it
// is 86805 ns.
uint64_t SimLoop::byteNs() const
{
    if (options_.paceBaud <= 0)
        return 0;
    return uint64_t(current_->bitsPerByte()) * 1000000000u / uint64_t(options_.paceBaud);
}

// Only notes the switch, since the call can come from inside the current device's own receive or
// tick. applySwitch changes current_ after that has returned.
void SimLoop::enterBootloader()
{
    switch_ = Switch::Bootloader;
}

void SimLoop::startApplication(uint32_t address)
{
    logLine("starting the application at 0x%08x", address);
    switch_ = Switch::Application;
}

void SimLoop::hangUp()
{
    logLine("hanging up");
    hungUp_ = true;
}

void SimLoop::applySwitch()
{
    if (switch_ == Switch::None)
        return;
    current_ = switch_ == Switch::Bootloader ? bootloader_.get() : generator_.get();
    switch_ = Switch::None;
    // Whatever was still on its way in belonged to the device that left.
    rx_.clear();
    current_->reset();
    logLine("now running the %s", current_ == generator_.get() ? "generator" : "bootloader");
}

void SimLoop::send(const uint8_t *data, size_t len)
{
    if (hungUp_ || master_ < 0)
        return;
    // An answer to bytes just delivered starts when the last of them was
    // in, even when this loop got to them a little later.
    uint64_t now = answerBaseNs_ ? answerBaseNs_ : monotonicNs();
    uint64_t each = byteNs();
    for (size_t i = 0; i < len; ++i) {
        // Each byte leaves after the one before it, one character time later.
        txFreeNs_ = std::max(txFreeNs_, now) + each;
        // A due time of 0 marks an unpaced byte, which is due at any time. Paced bytes queue up
        // behind txFreeNs_: on an idle line at 86805 ns a character, two bytes sent at time T are
        // due at T + 86805 and T + 173610.
        tx_.push_back({each ? txFreeNs_ : 0, data[i]});
    }
    if (!each)
        writeDue(now);
}

void SimLoop::writeDue(uint64_t now)
{
    if (master_ < 0)
        return;
    // The bytes whose last bit is off the wire: to the host, or into the
    // adapter's buffer.
    size_t due = 0;
    for (; due < tx_.size() && tx_[due].dueNs <= now; ++due) {
        if (options_.latencyMs == 0) {
            toHost_.push_back(tx_[due].byte);
            continue;
        }
        // The latency timer counts from the wire time of the first byte held, not from when this
        // loop got to it. With 16 ms and 62 bytes, an answer of 70 bytes goes out in two parts: 62
        // as soon as the last of them is in, and the other 8 once 16 ms have passed since the
        // 63rd.
        if (held_.empty())
            heldSinceNs_ = tx_[due].dueNs ? tx_[due].dueNs : now;
        held_.push_back(tx_[due].byte);
        if (held_.size() >= options_.latencyBytes) {
            toHost_.insert(toHost_.end(), held_.begin(), held_.end());
            held_.clear();
        }
    }
    tx_.erase(tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(due));
    if (!held_.empty() && now >= heldSinceNs_ + uint64_t(options_.latencyMs) * 1000000u) {
        toHost_.insert(toHost_.end(), held_.begin(), held_.end());
        held_.clear();
    }
    if (toHost_.empty())
        return;
    // A deque is not contiguous, so its bytes are copied for a single write. Only what the
    // terminal took is erased below, and the rest stays in order for the next call.
    std::vector<uint8_t> out(toHost_.begin(), toHost_.end());
    ssize_t n = ::write(master_, out.data(), out.size());
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            txBlocked_ = true;
            return;
        }
        logLine("cannot write to the terminal: %s", std::strerror(errno));
        n = static_cast<ssize_t>(out.size());  // lost
    }
    txBlocked_ = size_t(n) < out.size();
    toHost_.erase(toHost_.begin(), toHost_.begin() + n);
}

void SimLoop::takeInput(const uint8_t *data, size_t len)
{
    uint64_t each = byteNs();
    if (!each) {
        deliver(data, len);
        return;
    }
    // The host's bytes reach the device one character time after another,
    // however fast the client wrote them.
    uint64_t now = monotonicNs();
    for (size_t i = 0; i < len; ++i) {
        rxFreeNs_ = std::max(rxFreeNs_, now) + each;
        rx_.push_back({rxFreeNs_, data[i]});
    }
}

// All bytes that are due go to the device in one call. answerBaseNs_ is set just for that call, so
// answers are timed from the last byte's arrival, while anything sent from tick is timed from the
// clock.
void SimLoop::deliverDue(uint64_t now)
{
    std::vector<uint8_t> due;
    uint64_t last = 0;
    while (!rx_.empty() && rx_.front().dueNs <= now) {
        due.push_back(rx_.front().byte);
        last = rx_.front().dueNs;
        rx_.pop_front();
    }
    if (!due.empty()) {
        answerBaseNs_ = last;
        deliver(due.data(), due.size());
        answerBaseNs_ = 0;
    }
}

void SimLoop::deliver(const uint8_t *data, size_t len)
{
    // The device hears the host only with the line settings it runs at.
    termios settings;
    // On Linux, asking the master yields the settings the client made on the terminal end. They
    // are read again for each delivery, because the client may change them at any time. If they
    // cannot be read, the input is dropped too.
    bool accepted = tcgetattr(master_, &settings) == 0 && current_->acceptsLine(settings);
    if (accepted != lineAccepted_) {
        lineAccepted_ = accepted;
        if (!accepted)
            logLine("line settings do not match the device: input is dropped");
        else
            logLine("line settings match the device again");
    }
    if (!accepted)
        return;
    current_->receive(data, len, *this);
    // Switching right after the delivery means that input still queued in rx_ never reaches the
    // new device.
    applySwitch();
}

int SimLoop::run()
{
    if (master_ < 0)
        return 1;

    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGUSR1); // the cable pulled
    // Blocked signals do not interrupt or end the process. They wait to be read from the signalfd,
    // so they are handled at one known point of the loop.
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    int signals = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) {
        logLine("cannot watch for signals: %s", std::strerror(errno));
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);

    const char *why = nullptr;
    uint8_t buffer[4096];
    while (!why) {
        uint64_t now = monotonicNs();
        deliverDue(now);
        current_->tick(*this);
        applySwitch();
        writeDue(monotonicNs());
        // hungUp_ is looked at only here, after the device's calls and writeDue. Bytes already due
        // have thus been offered to the terminal, and goOffline drops what is left.
        if (hungUp_ && !goOffline()) {
            why = "the line was hung up";
            break;
        }
        if (comebackNs_ && monotonicNs() >= comebackNs_) {
            comebackNs_ = 0;
            const std::string path = openTerminal();
            if (path.empty()) {
                why = "the terminal could not be opened again";
                break;
            }
            lineAccepted_ = true;
            logLine("back on the line as %s", path.c_str());
        }

        now = monotonicNs();
        uint64_t wait = tickNs;
        if (!rx_.empty())
            wait = std::min(wait, rx_.front().dueNs > now ? rx_.front().dueNs - now : 0);
        // While the terminal is full, POLLOUT does the waking. Counting overdue bytes in tx_ as
        // well would make the wait 0 and keep the loop spinning.
        if (!tx_.empty() && !txBlocked_)
            wait = std::min(wait, tx_.front().dueNs > now ? tx_.front().dueNs - now : 0);
        if (!held_.empty()) {
            const uint64_t release = heldSinceNs_ + uint64_t(options_.latencyMs) * 1000000u;
            wait = std::min(wait, release > now ? release - now : 0);
        }
        timespec timeout{time_t(wait / 1000000000u), long(wait % 1000000000u)};

        pollfd fds[3];
        nfds_t count = 0;
        // While off the line master_ is -1. ppoll skips negative descriptors and reports no events
        // for them, so the signals keep their place at index 1.
        fds[count++] = {master_, short(POLLIN | (txBlocked_ ? POLLOUT : 0)), 0};
        fds[count++] = {signals, POLLIN, 0};
        if (options_.exitOnStdinEof)
            fds[count++] = {STDIN_FILENO, POLLIN, 0};
        if (ppoll(fds, count, &timeout, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            logLine("poll failed: %s", std::strerror(errno));
            break;
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            // SIGUSR1 pulls the cable, and the top of the loop then handles the hang-up like one
            // the device asked for. While already off the line it does nothing. The other two
            // signals end the run.
            if (::read(signals, &info, sizeof info) == ssize_t(sizeof info) && info.ssi_signo == SIGUSR1) {
                if (master_ >= 0) {
                    logLine("the cable is pulled");
                    hangUp();
                }
                continue;
            }
            why = "stopped by a signal";
            break;
        }
        // What comes in on standard input is read and thrown away; only its end or a read error
        // matters.
        if (options_.exitOnStdinEof && fds[2].revents) {
            ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0)
                why = "standard input ended";
        }
        if (master_ < 0)
            continue; // off the line
        if (fds[0].revents & POLLOUT)
            txBlocked_ = false;
        // Input is read before a hang-up or error counts, so bytes that arrived ahead of it are
        // still taken.
        if (fds[0].revents & POLLIN) {
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) {
                takeInput(buffer, size_t(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                why = "the terminal failed";
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            why = "the terminal failed";
        }
    }
    logLine("%s: stopping", why ? why : "error");
    // With the terminal closed first, send drops whatever a device might still send from finish.
    // Both devices are finished, not just the current one, so each can write its dumps.
    closeTerminal();
    if (!options_.linkPath.empty())
        ::unlink(options_.linkPath.c_str());
    generator_->finish(*this);
    bootloader_->finish(*this);
    ::close(signals);
    return 0;
}

} // namespace sim
