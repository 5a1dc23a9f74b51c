/*
 * Runs ser2net as a child process with a generated configuration and decides that it is ready by
 * looking for its listening socket in /proc. The constructor picks a port and calls start(); the
 * port is stored only on success and then stays, so that restart() can reuse it after stop() or
 * kill(). pid_ is above zero exactly while there is a child to signal and collect, and each path
 * that collects it resets pid_ to -1. Configuration, pid file and log share one temporary folder,
 * which outlives restarts and goes with the object.
 */
#include "Ser2NetBridge.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

void sleepMs(int ms)
{
    timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// A loopback TCP port that nothing listens on right now.
int freeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    // The port stays 0 here, which makes bind() let the kernel choose a free one; getsockname()
    // then tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    // Closing gives the port up so that ser2net can bind it. A result of 0 means that no port was
    // found.
    close(fd);
    return port;
}

// Whether process pid listens on 127.0.0.1:port, from the kernel's table
// of sockets and the process's descriptors (connecting to find out would
// make ser2net open the terminal). Another test's server that got the port
// first does not count.
bool listensOn(pid_t pid, int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::getline(table, line); // the heading
    std::vector<std::string> sockets;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // State 0A is LISTEN. The inode ties the row to a process, whose descriptor links read
        // "socket:[inode]".
        if (local == wanted && state == "0A")
            sockets.push_back("socket:[" + inode + "]");
    }
    if (sockets.empty())
        return false;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        // A descriptor can be closed between listing and reading its link; such an entry is
        // skipped.
        std::error_code gone;
        const std::string target = std::filesystem::read_symlink(entry.path(), gone).string();
        for (const std::string &socket : sockets)
            if (!gone && target == socket)
                return true;
    }
    return false;
}

} // namespace

std::string Ser2NetBridge::executable()
{
    if (const char *path = std::getenv("KORVO_SER2NET"))
        return path;
    return KORVO_SER2NET_PATH;
}

Ser2NetBridge::Ser2NetBridge(const std::string &device, const std::vector<std::string> &options, Accepter accepter,
                             const std::string &termiosTrace)
    : device_(device)
    , options_(options)
    , accepter_(accepter)
    , termiosTrace_(termiosTrace)
{
    char name[] = "/tmp/korvo-ser2net-XXXXXX";
    if (!mkdtemp(name))
        return;
    folder_ = name;
    // The port may be taken between looking and ser2net binding it: try again.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
        // A failed start() may leave a child that runs but never listened, so stop() clears it
        // away before the next port is tried.
        const int port = freeLoopbackPort();
        if (port > 0 && start(device, options, port))
            port_ = port;
        else
            stop();
    }
    if (port_ == 0)
        std::fprintf(stderr, "Ser2NetBridge: %s did not start:\n%s", executable().c_str(), log().c_str());
}

Ser2NetBridge::~Ser2NetBridge()
{
    // ser2net has to end first, as its log and pid file are in the folder removed next.
    stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

// Writes the configuration, forks ser2net and polls until it listens. On false the child may still
// be running (the wait ran out) or be collected already (it exited early), so callers follow a
// failure with stop().
bool Ser2NetBridge::start(const std::string &device, const std::vector<std::string> &options, int port)
{
    const std::string config = folder_ + "/ser2net.yaml";
    {
        // The inner block closes the stream, so the configuration is written out before the child
        // reads it.
        std::ofstream out(config);
        out << "connection: &korvo\n"
            << "  accepter: " << (accepter_ == Accepter::Rfc2217 ? "telnet(rfc2217),tcp" : "tcp") << ",127.0.0.1,"
            << port << "\n"
            << "  connector: serialdev," << device << ",115200n81,local\n"
            << "  options:\n"
            << "    kickolduser: true\n";
        for (const std::string &option : options)
            out << "    " << option << "\n";
        if (!out)
            return false;
    }
    const std::string exe = executable(), pidFile = folder_ + "/ser2net.pid", logFile = folder_ + "/ser2net.log";
    // -n foreground, -u no UUCP lock files, -P its pid file here (not in /run).
    std::vector<std::string> args{exe, "-n", "-u", "-c", config, "-P", pidFile};
    // These pointers refer into the strings of args, which must not change or go away before
    // execv().
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // Append mode keeps the output of earlier attempts and restarts in the same log.
    const int logFd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t parent = getpid();

    pid_ = fork();
    if (pid_ == 0) {
        // The death signal covers only a parent that dies after this call. Comparing getppid()
        // with the pid taken before fork() catches one that died earlier.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(1);
        if (logFd >= 0) {
            dup2(logFd, 1);
            dup2(logFd, 2);
        }
        if (!termiosTrace_.empty()) {
            // Set after fork(), so the preload affects ser2net and not the test process.
            setenv("LD_PRELOAD", KORVO_TERMIOS_TRACE_PATH, 1);
            setenv("KORVO_TERMIOS_TRACE", termiosTrace_.c_str(), 1);
        }
        execv(exe.c_str(), argv.data());
        // Reached only when execv() failed. _exit() skips the exit handlers and stdio buffers
        // copied from the test process.
        _exit(127);
    }
    if (logFd >= 0)
        close(logFd);
    if (pid_ < 0) {
        pid_ = -1;
        return false;
    }
    // Up to 500 checks 20 ms apart, about 10 s. waitpid() ends the wait early when ser2net quits,
    // for instance because the port was taken.
    for (int waited = 0; waited < 10000; waited += 20) {
        if (listensOn(pid_, port))
            return true;
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        sleepMs(20);
    }
    return false;
}

void Ser2NetBridge::kill()
{
    // Guards more than a repeated call: kill() with pid -1 would signal every process the user may
    // signal.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool Ser2NetBridge::restart()
{
    // Refuses when the first start never succeeded, so there is no port to reuse, or while a child
    // is still held.
    if (port_ == 0 || pid_ > 0)
        return false;
    // The port may linger for a moment after ser2net has gone.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (start(device_, options_, port_))
            return true;
        stop();
        sleepMs(100);
    }
    return false;
}

void Ser2NetBridge::stop()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status;
    // Allows about 5 s for an orderly end, then falls back to SIGKILL, which cannot be ignored, so
    // the blocking wait after it can collect the child.
    for (int waited = 0; waited < 5000; waited += 10) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        sleepMs(10);
    }
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string Ser2NetBridge::log() const
{
    std::ifstream f(folder_ + "/ser2net.log", std::ios::binary);
    std::ostringstream text;
    text << f.rdbuf();
    return text.str();
}
