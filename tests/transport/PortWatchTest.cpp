// The port watch and the folder of port links it watches (KORVO_PORT_DIR):
// a pseudo-terminal linked into the folder and unlinked again is reported
// each time and comes and goes in port discovery, without anything else
// being asked; an event queue that overflowed makes it list instead.
#include "FakeSysfs.h"
#include "PortWatch.h"
#include "PtyTestSupport.h"
#include "SerialPorts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries enumerate()
{
    SerialPortEntry *list = nullptr;
    int count = 0;
    EXPECT_TRUE(enumerateSerialPorts(&list, &count));
    Entries entries;
    for (int i = 0; i < count; ++i)
        entries.emplace_back(list[i].portName, list[i].friendlyName ? list[i].friendlyName : "<null>");
    freeSerialPorts(list, count);
    return entries;
}

// Counts the watch's reports and lets the test wait for the next one.
class Reports {
public:
    void add()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    // Whether the count passes `seen` within timeoutMs (far more than the
    // watch needs, for a loaded machine).
    bool waitPast(int seen, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return count_ > seen; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Discovery sees an empty device tree and the test's folder of port links.
class PortFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        char path[] = "/tmp/korvo-ports-XXXXXX";
        ASSERT_NE(::mkdtemp(path), nullptr);
        folder_ = path;
        ::setenv("KORVO_SYSFS_ROOT", sysfs_.root().c_str(), 1);
        ::setenv("KORVO_PORT_DIR", folder_.c_str(), 1);
        ::unsetenv("KORVO_VIRTUAL_PORTS");
        ::unsetenv("KORVO_SERIALCOMM");
    }
    void TearDown() override
    {
        for (const std::string &name : made_)
            ::unlink((folder_ + "/" + name).c_str());
        ::rmdir(folder_.c_str());
        ::unsetenv("KORVO_SYSFS_ROOT");
        ::unsetenv("KORVO_PORT_DIR");
    }

    std::string link(const std::string &name, const std::string &target)
    {
        made_.push_back(name);
        const std::string path = folder_ + "/" + name;
        EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
        return path;
    }
    void unlink(const std::string &name) { EXPECT_EQ(::unlink((folder_ + "/" + name).c_str()), 0) << name; }

    FakeSysfs sysfs_;
    std::string folder_;
    std::vector<std::string> made_;
};

TEST_F(PortFolder, LinkedPseudoTerminalComesAndGoesWithReports)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    Reports reports;
    PortWatch watch([&] { reports.add(); });
    ASSERT_TRUE(watch.watching()) << watch.why();
    EXPECT_NE(watch.why().find("inotify on " + folder_), std::string::npos) << watch.why();
    EXPECT_EQ(enumerate(), Entries());

    const std::string path = link("COM5", pty.slavePath());
    ASSERT_TRUE(reports.waitPast(0)) << "no report after the link was made";
    EXPECT_EQ(enumerate(), Entries({{path, "Virtual Serial Port (COM5)"}}));

    const int before = reports.count();
    unlink("COM5");
    ASSERT_TRUE(reports.waitPast(before)) << "no report after the link was removed";
    EXPECT_EQ(enumerate(), Entries());
}

// What the folder lists: links to character devices, in natural order;
// neither a link whose device has gone nor a plain file.
TEST_F(PortFolder, ListsLinksThatLeadToADevice)
{
    PtyPair first, second;
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    const std::string com10 = link("COM10", second.slavePath());
    const std::string com9 = link("COM9", first.slavePath());
    link("COM3", folder_ + "/no-such-device");
    made_.push_back("notes.txt");
    { std::ofstream(folder_ + "/notes.txt") << "not a port\n"; }
    ::setenv("KORVO_VIRTUAL_PORTS", "/dev/korvo-test-a=Alpha", 1);

    EXPECT_EQ(enumerate(), Entries({{"/dev/korvo-test-a", "Alpha"},
                                    {com9, "Virtual Serial Port (COM9)"},
                                    {com10, "Virtual Serial Port (COM10)"}}));
    ::unsetenv("KORVO_VIRTUAL_PORTS");

    // The pseudo-terminal goes away with its master end: its link stays but
    // leads nowhere. (Tests running beside this one may be handed the same
    // pseudo-terminal number at once; then the link leads to a device
    // again and is listed.)
    const std::string gone = second.slavePath();
    second.closeMaster();
    for (int i = 0; i < 50 && ::access(gone.c_str(), F_OK) == 0; ++i)
        ::usleep(10000);
    if (::access(gone.c_str(), F_OK) == 0) {
        EXPECT_EQ(enumerate(), Entries({{com9, "Virtual Serial Port (COM9)"}, {com10, "Virtual Serial Port (COM10)"}}));
    } else {
        EXPECT_EQ(enumerate(), Entries({{com9, "Virtual Serial Port (COM9)"}}));
    }
}

// Reports that can be held: while held, the watch's thread waits in its
// report, as behind a slow caller, and reads no events meanwhile.
class HeldReports {
public:
    void add()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++count_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
    }
    void hold(bool on)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = on;
        changed_.notify_all();
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    bool waitPast(int seen, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return count_ > seen; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    bool held_ = false;
};

int maxQueuedEvents()
{
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    int n = 0;
    in >> n;
    return n;
}

// More events than the kernel queues while the watch does not read: the
// queue overflows and events are lost. The watch falls back to listing:
// it says so (standard error, why(), relisting()), still watches, and
// reports every kRelistMs without any event; it stops at once when it goes.
TEST_F(PortFolder, AnOverflowedEventQueueFallsBackToListing)
{
    const int queued = maxQueuedEvents();
    if (queued <= 0 || queued > 200000)
        GTEST_SKIP() << "inotify queues " << queued << " events: too many to overflow here";
    CapturedFd err(2);
    HeldReports reports;
    auto watch = std::make_unique<PortWatch>([&] { reports.add(); });
    ASSERT_TRUE(watch->watching()) << watch->why();
    EXPECT_FALSE(watch->relisting());

    // The first report holds the watch's thread.
    reports.hold(true);
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    link("COM5", pty.slavePath());
    ASSERT_TRUE(reports.waitPast(0)) << "no report after the link was made";
    const std::string churn = folder_ + "/churn";
    for (int i = 0; i < queued / 2 + 100; ++i) {
        const int fd = ::open(churn.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ASSERT_EQ(::unlink(churn.c_str()), 0);
    }
    reports.hold(false);

    for (int i = 0; i < 2000 && !watch->relisting(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(watch->relisting()) << watch->why();
    EXPECT_TRUE(watch->watching());
    EXPECT_NE(watch->why().find("the inotify queue overflowed: port events were lost; listing the ports again every "
                                "2 s"),
              std::string::npos)
        << watch->why();
    // Reports go on with no event at all: the caller lists again.
    const int before = reports.count();
    EXPECT_TRUE(reports.waitPast(before + 1, 4 * PortWatch::kRelistMs)) << "no periodic reports";
    EXPECT_EQ(enumerate(), Entries({{folder_ + "/COM5", "Virtual Serial Port (COM5)"}}));

    const auto start = std::chrono::steady_clock::now();
    watch.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(PortWatch::kRelistMs));
    const std::string said = err.finish();
    EXPECT_NE(said.find("PortWatch: the inotify queue overflowed: port events were lost; listing the ports again "
                        "every 2 s\n"),
              std::string::npos)
        << said;
}

// A watch whose folder cannot be watched says so, and still watches the
// system's devices.
TEST(PortWatch, FolderThatDoesNotExist)
{
    ::setenv("KORVO_PORT_DIR", "/tmp/korvo-no-such-folder/ports", 1);
    PortWatch watch([] {});
    ::unsetenv("KORVO_PORT_DIR");
    EXPECT_NE(watch.why().find("cannot watch /tmp/korvo-no-such-folder/ports"), std::string::npos) << watch.why();
    EXPECT_TRUE(watch.watching()) << watch.why();
    const bool systemWatched = watch.why().find("udev monitor (tty)") != std::string::npos ||
                               watch.why().find("inotify on /dev") != std::string::npos;
    EXPECT_TRUE(systemWatched) << watch.why();
}

} // namespace
