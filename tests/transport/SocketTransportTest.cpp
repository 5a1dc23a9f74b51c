// SIoClient, SIoServer and SIoSet over TCP on the loopback address and over
// local (Unix-domain) sockets: connecting, listening, accepting several
// clients at once, their lines, and the set's select() loop.
#include "PtyTestSupport.h"
#include "SIoClient.h"
#include "SIoRfc2217.h"
#include "SIoServer.h"
#include "SIoSet.h"
#include "SocketSteps.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A TCP port on which nothing listens right now.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address asks for port 0 on every interface, so bind lets the kernel pick an
    // unused port and getsockname reads back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    socklen_t size = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    // Still 0 when bind or getsockname failed.
    return port;
}

// The local address and port a socket is bound to.
std::pair<std::string, int> boundTo(int fd)
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    // A local socket has no IPv4 address and gives an empty text and port 0, just as a failed call
    // does.
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0 || address.sin_family != AF_INET)
        return {"", 0};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    // The port is turned to host byte order, so it can be put straight into a "host:port" name.
    return {text, ntohs(address.sin_port)};
}

// Accepted connections record each line they get, as its tokens joined by
// blanks; lines.size() and goodbyes count what has happened.
struct Record {
    std::vector<std::string> lines;
    int goodbyes = 0; // accepted transports deleted
};

// The server side of one connection. It writes to a Record it does not own, even from its
// destructor, so the Record has to outlive the set that deletes these transports.
class RecordingClient : public SIoUnix {
public:
    explicit RecordingClient(Record *record) : record_(record) {}
    ~RecordingClient() override { ++record_->goodbyes; }
    int handleLine(int argc, char **argv) override
    {
        std::string line;
        // The blank goes in front of every token but the first: the tokens "a" and "one" become "a
        // one".
        for (int i = 0; i < argc; ++i)
            line += (i ? " " : "") + std::string(argv[i]);
        record_->lines.push_back(line);
        return 0;
    }

private:
    Record *record_;
};

class RecordingServer : public SIoServer {
public:
    explicit RecordingServer(Record *record) : record_(record) {}
    // Nobody here keeps the pointer. After the accept the transport belongs to the set, which
    // deletes it when the connection ends, and that deletion is what goodbyes counts.
    SIoUnix *newClient() override { return new RecordingClient(record_); }

private:
    Record *record_;
};

// Polls until done() or passes run out; true when done.
bool pollUntil(SIoSet &set, const std::function<bool()> &done, int passes = 50)
{
    // The condition is tested before each pass, so nothing is polled when it holds already. The
    // limit on passes turns a condition that never comes true into a failed test instead of a
    // hang.
    for (int i = 0; i < passes && !done(); ++i)
        set.poll(100);
    // Asked once more, because the last pass may be the one that made it true.
    return done();
}

// One listening server in a set, by TCP on the loopback address or by a
// local socket, and the name clients connect to.
class Serving : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        const bool tcp = GetParam();
        // Port 0 lets the kernel choose, so test runs side by side do not fight over a fixed
        // number. The local socket lives in the test's own temporary folder.
        std::string listenOn = tcp ? "127.0.0.1:0" : folder.file("korvo.sock");
        // Opening a server prints to standard output, so the capture has to start before open.
        CapturedFd out(1);
        ASSERT_TRUE(server.open(listenOn.c_str(), 3, 8, 2, 1));
        const std::string printed = out.finish();
        EXPECT_EQ(printed, "SIoServer: listening on (" + std::string(tcp ? "dev " : "unix ") + listenOn + ") (fd " +
                               std::to_string(server.descriptor()) + ")\n");
        // For TCP the name given to open still says port 0. The number clients need comes from the
        // bound socket, while a local socket is reached by the same path it listens on.
        address = tcp ? "127.0.0.1:" + std::to_string(boundTo(server.descriptor()).second) : listenOn;
        // Not owned: the server is a member of the fixture and must not be deleted by the set.
        set.add(&server, false);
    }

    // A connected client, accepted into the set.
    std::unique_ptr<SIoClient> connectClient()
    {
        auto client = std::make_unique<SIoClient>();
        EXPECT_TRUE(client->open(address.c_str(), 3, 8, 2, 1));
        // The kernel completes the connection before the server accepts it, so open succeeds with
        // the set still unchanged. Polling until the set has grown by one makes sure the accepted
        // side exists when the caller goes on. The client itself never joins the set.
        const int before = set.size();
        EXPECT_TRUE(pollUntil(set, [&] { return set.size() == before + 1; }));
        return client;
    }

    void send(SIoClient &client, const std::string &text)
    {
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_EQ(client.write(text.data(), unsigned(text.size())), int(text.size()));
    }

    // The order of these members matters, as they are destroyed from the last to the first. The
    // set goes before the server it points to and deletes accepted clients while record is still
    // there; the folder goes last, after the server has removed its socket file.
    TempDir folder;
    Record record;
    RecordingServer server{&record};
    SIoSet set;
    std::string address;
};

} // namespace

// ----------------------------------------------------------------- serving

TEST_P(Serving, SeveralClientsAtOnceOneOfThemClosing)
{
    auto a = connectClient();
    auto b = connectClient();
    auto c = connectClient();
    // The server itself and three accepted transports.
    ASSERT_EQ(set.size(), 4);

    // Lines may end in CR LF or in LF alone; neither ending shows up in the recorded text.
    send(*a, "a one\r\n");
    send(*b, "b two\n");
    send(*c, "c three\r\n");
    ASSERT_TRUE(pollUntil(set, [&] { return record.lines.size() == 3; }));
    std::vector<std::string> got = record.lines;
    // Lines from different connections may arrive in any order, so a sorted copy is compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"a one", "b two", "c three"}));

    // The server side of a closed connection leaves the set; the others stay.
    b.reset();
    // Closing the client makes its server side readable with an end of stream. The set finds that
    // during a pass and deletes the transport, leaving the server and the sides of a and c.
    ASSERT_TRUE(pollUntil(set, [&] { return record.goodbyes == 1; }));
    EXPECT_EQ(set.size(), 3);
    send(*a, "a again\n");
    send(*c, "c again\n");
    // The three earlier lines are still recorded, so two new ones make five.
    ASSERT_TRUE(pollUntil(set, [&] { return record.lines.size() == 5; }));
}

TEST_P(Serving, ALineWrittenInManySmallPiecesArrivesWhole)
{
    auto slow = connectClient();
    auto other = connectClient();
    // These 26 characters go out in nine pieces: eight of three, then the CR LF alone. No line may
    // therefore be reported before the last piece.
    const std::string line = "set pattern 7, name bars\r\n";
    for (size_t i = 0; i < line.size(); i += 3) {
        send(*slow, line.substr(i, 3));
        // The other client is served while the slow one's line is unfinished.
        if (i == 9)
            send(*other, "meanwhile\n");
        // A pass after each piece makes the server side read fragments, instead of finding the
        // whole line waiting at the end.
        set.poll(50);
    }
    ASSERT_TRUE(pollUntil(set, [&] { return record.lines.size() == 2; }));
    // The order counts here. "meanwhile" is sent after the fourth piece, with 12 characters of the
    // slow line delivered, and has to be recorded first. The comma separates tokens as a blank
    // does, so it is missing from the joined text.
    EXPECT_EQ(record.lines, (std::vector<std::string>{"meanwhile", "set pattern 7 name bars"}));
}

TEST_P(Serving, AClientReadsWhatTheServerSideWrites)
{
    auto client = connectClient();
    // The accepted transport is the newest entry; reach it through a line.
    struct Echo : SIoUnix {
        int handleLine(int, char **argv) override
        {
            // Only the first token is sent back, over the connection the line came from: "ping"
            // gives "echo ping" and a newline, 10 characters.
            const std::string reply = std::string("echo ") + argv[0] + "\n";
            return write(reply.data(), unsigned(reply.size())) > 0 ? 0 : -1;
        }
    };
    struct EchoServer : SIoServer {
        SIoUnix *newClient() override { return new Echo; }
    };
    EchoServer echo;
    const bool tcp = GetParam();
    const std::string name = tcp ? "127.0.0.1:0" : folder.file("echo.sock");
    CapturedFd out(1);
    ASSERT_TRUE(echo.open(name.c_str(), 3, 8, 2, 1));
    out.finish();
    SIoSet echoSet;
    echoSet.add(&echo, false);
    SIoClient asker;
    const std::string to = tcp ? "127.0.0.1:" + std::to_string(boundTo(echo.descriptor()).second) : name;
    ASSERT_TRUE(asker.open(to.c_str(), 3, 8, 2, 1));
    // The echo server and the accepted side of asker.
    ASSERT_TRUE(pollUntil(echoSet, [&] { return echoSet.size() == 2; }));
    ASSERT_EQ(asker.write("ping\n", 5), 5);
    // The condition itself looks at the asker, which is in no set: each pass lets the server side
    // work, then the asker is asked whether the reply has come.
    ASSERT_TRUE(pollUntil(echoSet, [&] { return asker.waitReadable(1) == 1; }));
    // Exactly the length of the reply, with no room for a terminator, so the string below is built
    // with an explicit length.
    char reply[10] = {};
    EXPECT_EQ(asker.read(reply, 10), 10);
    EXPECT_EQ(std::string(reply, 10), "echo ping\n");
}

// Each TEST_P above runs twice, with true for TCP and false for a local socket.
INSTANTIATE_TEST_SUITE_P(TcpAndLocal, Serving, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             // Gives the two runs readable names in place of the default indexes.
                             return std::string(info.param ? "Tcp" : "LocalSocket");
                         });

// ------------------------------------------------------------------ server

TEST(SIoServerTcp, AnEmptyHostListensOnEveryLocalAddress)
{
    // A definite port is needed, because the name must be repeated exactly further down and the
    // bound port is compared with it.
    const int port = freePort();
    const std::string name = ":" + std::to_string(port);
    SIoServer server;
    CapturedFd out(1);
    ASSERT_TRUE(server.open(name.c_str(), 3, 8, 2, 1));
    EXPECT_EQ(out.finish(), "SIoServer: listening on (dev " + name + ") (fd " +
                                std::to_string(server.descriptor()) + ")\n");
    // An empty host binds the wildcard address, which inet_ntop writes as 0.0.0.0.
    EXPECT_EQ(boundTo(server.descriptor()), std::make_pair(std::string("0.0.0.0"), port));
    EXPECT_STREQ(server.name(), name.c_str());

    // The same name again keeps the listening socket and prints nothing.
    const int fd = server.descriptor();
    // A second capture, so that only output of the repeated open can appear in it.
    CapturedFd again(1);
    EXPECT_TRUE(server.open(name.c_str(), 3, 8, 2, 1));
    EXPECT_EQ(again.finish(), "");
    EXPECT_EQ(server.descriptor(), fd);

    // A listening socket carries no data.
    char buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(server.read(buf, 4), 0);
    EXPECT_EQ(server.write(buf, 4), 0);
    // The read returned 0 and left the buffer as it was.
    EXPECT_EQ(buf[0], 1);
}

TEST(SIoServerTcp, APortInUseIsReportedAndShownWithDescriptorMinusOne)
{
    SIoServer first, second;
    CapturedFd out(1);
    // The first server holds its port for the whole test, so the second one is certain to find it
    // taken.
    ASSERT_TRUE(first.open("127.0.0.1:0", 3, 8, 2, 1));
    const std::string name = "127.0.0.1:" + std::to_string(boundTo(first.descriptor()).second);
    CapturedFd err(2);
    EXPECT_FALSE(second.open(name.c_str(), 3, 8, 2, 1));
    // The failure goes to standard error, while the "listening on" line still goes to standard
    // output, with -1 as the descriptor.
    EXPECT_EQ(err.finish(), "SIoServer: Couldn't listen on socket '" + name + "'\n");
    const std::string printed = out.finish();
    // The capture spans both opens and so holds the first server's line too; hence a search
    // instead of a comparison of the whole text.
    EXPECT_NE(printed.find("SIoServer: listening on (dev " + name + ") (fd -1)\n"), std::string::npos) << printed;
    EXPECT_EQ(second.descriptor(), -1);
}

TEST(SIoServerTcp, AnotherNameClosesTheOldSocketAndListensOnTheNewOne)
{
    SIoServer server;
    CapturedFd out(1);
    ASSERT_TRUE(server.open("127.0.0.1:0", 3, 8, 2, 1));
    // Read now, since the second open closes this socket and the number can't be asked for
    // afterwards.
    const int oldPort = boundTo(server.descriptor()).second;
    // Picked while the old port is still bound, so the two numbers differ.
    const std::string other = "127.0.0.1:" + std::to_string(freePort());
    ASSERT_TRUE(server.open(other.c_str(), 3, 8, 2, 1));
    out.finish();
    EXPECT_STREQ(server.name(), other.c_str());
    SIoClient client;
    CapturedFd err(2);
    // A refusal shows that the old socket is closed and not merely forgotten.
    EXPECT_FALSE(client.open(("127.0.0.1:" + std::to_string(oldPort)).c_str(), 3, 8, 2, 1));
    err.finish();
    EXPECT_TRUE(client.open(other.c_str(), 3, 8, 2, 1));
}

// EXPECT_EXIT runs the block in a child process, so the exit does not take the test program with
// it. The child has to end with status 1 and print the resolver's message to standard error. A
// client given such a name only returns false.
TEST(SIoServerTcp, AHostThatCannotBeResolvedEndsTheProcess)
{
    // An empty label is refused by the resolver itself, without any DNS traffic.
    EXPECT_EXIT(
        {
            SIoServer server;
            server.open("no..such.host:7000", 3, 8, 2, 1);
        },
        ::testing::ExitedWithCode(1), "getaddrinfo: ");
}

TEST(SIoServerTcp, AFailedAcceptKeepsTheServerAndMakesNoClient)
{
    SIoServer server;
    CapturedFd out(1);
    ASSERT_TRUE(server.open("127.0.0.1:0", 3, 8, 2, 1));
    out.finish();
    SIoSet set;
    set.add(&server, false);
    // Nobody is connecting: accept finds nothing.
    CapturedFd err(2);
    // Called directly, without select() having reported a connection, so the accept has to come
    // back at once instead of waiting. The result 1 goes with a server that stays in the set.
    EXPECT_EQ(server.handleInput(&set), 1);
    EXPECT_EQ(err.finish(), "SIoServer: couldn't accept connection on '127.0.0.1:0'\n");
    EXPECT_EQ(set.size(), 1);
}

TEST(SIoServerLocal, ReplacesAStaleSocketFileAndRemovesItsOwnAtTheEnd)
{
    TempDir folder;
    const std::string path = folder.file("stale.sock");
    {
        // A server that went away without removing its socket file.
        const int old = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        // bind creates the file and close does not remove it. Binding the same path again would
        // fail with "address in use" unless the server first deletes the leftover.
        ASSERT_EQ(::bind(old, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ::close(old);
    }
    {
        // The inner block ends the server's life before the check below, which looks for the file
        // its destructor has to remove.
        SIoServer server;
        CapturedFd out(1);
        ASSERT_TRUE(server.open(path.c_str(), 3, 8, 2, 1));
        out.finish();
        SIoClient client;
        EXPECT_TRUE(client.open(path.c_str(), 3, 8, 2, 1));
    }
    EXPECT_FALSE(folder.exists("stale.sock"));
}

TEST(SIoServerLocal, NeverRemovesAFileThatIsNotASocket)
{
    TempDir folder;
    const std::string path = folder.file("notes.txt");
    { std::FILE *f = std::fopen(path.c_str(), "w"); ASSERT_NE(f, nullptr); std::fputs("keep me", f); std::fclose(f); }
    SIoServer server;
    CapturedFd out(1), err(2);
    // The path exists but is no socket, so it must not be cleared away like a stale one. Opening
    // then fails and the text stays intact.
    EXPECT_FALSE(server.open(path.c_str(), 3, 8, 2, 1));
    EXPECT_EQ(err.finish(), "SIoServer: Couldn't listen on socket '" + path + "'\n");
    EXPECT_EQ(out.finish(), "SIoServer: listening on (unix " + path + ") (fd -1)\n");
    EXPECT_EQ(folder.readText("notes.txt"), "keep me");
}

TEST(SIoServerLocal, ANameTooLongForASocketAddressIsRefused)
{
    // 5 + 200 = 205 characters. The path field of a local socket address has 108 bytes on Linux,
    // which leaves 107 beside the terminator.
    const std::string path = "/tmp/" + std::string(200, 'k');
    SIoServer server;
    CapturedFd out(1), err(2);
    EXPECT_FALSE(server.open(path.c_str(), 3, 8, 2, 1));
    EXPECT_EQ(err.finish(), "SIoServer: a local socket name has at most 107 characters, not 205\n"
                            "SIoServer: Couldn't listen on socket '" + path + "'\n");
    EXPECT_EQ(out.finish(), "SIoServer: listening on (unix " + path + ") (fd -1)\n");
    struct stat info;
    // Had the name been cut to fit, a socket file would exist under its first 107 characters.
    EXPECT_NE(::stat(path.substr(0, 107).c_str(), &info), 0);
}

// ------------------------------------------------------------------ client

TEST(SIoClientConnect, ARefusedConnectionIsReportedOnceThenRetriedSilently)
{
    // Nothing listens on this port, so the loopback connect is refused at once instead of running
    // into a timeout.
    const std::string name = "127.0.0.1:" + std::to_string(freePort());
    SIoClient client;
    CapturedFd err(2);
    EXPECT_FALSE(client.open(name.c_str(), 3, 8, 2, 1));
    EXPECT_EQ(err.finish(), "connect to 127.0.0.1 port " + name.substr(10) + " (tcp) failed: Connection refused\n" +
                                "SIoClient: couldn't connect to '" + name + "'\n");
    EXPECT_EQ(client.descriptor(), -1);
    // The name is kept although the connect failed, which lets reopen() try it again without an
    // argument.
    EXPECT_STREQ(client.name(), name.c_str());

    CapturedFd again(2);
    // Both ways of trying again, reopen() and open() with the same name, have to stay silent.
    EXPECT_FALSE(client.reopen());
    EXPECT_FALSE(client.open(name.c_str(), 3, 8, 2, 1));
    EXPECT_EQ(again.finish(), "");
}

TEST(SIoClientConnect, ALocalSocketThatDoesNotExistFailsLoudOnlyOnce)
{
    SIoClient client;
    CapturedFd err(2);
    // A name without a colon or a slash is taken as a local socket. Its failure gives just the one
    // line, without the "connect to ... port" message of a TCP attempt.
    EXPECT_FALSE(client.open("mysocket", 3, 8, 2, 1));
    EXPECT_FALSE(client.reopen());
    // One capture covers both attempts, so a second report would break the comparison.
    EXPECT_EQ(err.finish(), "SIoClient: couldn't connect to 'mysocket'\n");
}

TEST(SIoClientConnect, AHostThatCannotBeResolvedFailsWithoutEndingTheProcess)
{
    SIoClient client;
    CapturedFd err(2);
    EXPECT_FALSE(client.open("no..such.host:5000", 3, 8, 2, 1));
    const std::string text = err.finish();
    // rfind with position 0 matches only at the start of the text, so the resolver's message has
    // to come first.
    EXPECT_EQ(text.rfind("getaddrinfo: ", 0), 0u) << text;
    EXPECT_NE(text.find("SIoClient: couldn't connect to 'no..such.host:5000'\n"), std::string::npos) << text;
}

TEST(SIoClientConnect, ADevicePathOpensTheFileAndNeverReportsAConnection)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    SIoClient client;
    CapturedFd err(2);
    // The slave side of a pseudo-terminal stands for a serial device: what the client writes to it
    // is received at the other end.
    ASSERT_TRUE(client.open(pty.slavePath().c_str(), 3, 8, 2, 1));
    EXPECT_EQ(client.write("hi", 2), 2);
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(pty.receive(), "hi");
}

TEST(SIoClientConnect, ConnectToWithoutAHostReachesThisMachine)
{
    const int port = freePort();
    SIoServer server;
    CapturedFd out(1);
    // This server is never polled. The kernel completes connections into its backlog, which is
    // enough for both connects below to succeed.
    ASSERT_TRUE(server.open((":" + std::to_string(port)).c_str(), 3, 8, 2, 1));
    out.finish();
    SIoClient client;
    ASSERT_TRUE(client.connectTo(nullptr, std::to_string(port).c_str()));
    // Without a host the name starts with the colon, the same form in which a server listens on
    // every address.
    EXPECT_EQ(std::string(client.name()), ":" + std::to_string(port));
    ASSERT_TRUE(client.connectTo("127.0.0.1", std::to_string(port).c_str()));
    EXPECT_EQ(std::string(client.name()), "127.0.0.1:" + std::to_string(port));
}

TEST(SIoClientConnect, NamesLongerThanTheirBuffersAreRefusedWhole)
{
    SIoClient client;
    CapturedFd err(2);
    // 255 characters in all is the longest connectTo makes.
    EXPECT_FALSE(client.connectTo(std::string(250, 'h').c_str(), "12345"));
    // 250 + 1 + 5 = 256 characters is one too many, and connectTo refuses before it sets a name.
    EXPECT_EQ(client.name(), nullptr);
    // An address name of more than 1023 characters.
    const std::string longName = std::string(1020, 'h') + ":5000";
    EXPECT_FALSE(client.open(longName.c_str(), 3, 8, 2, 1));
    // open() keeps the name even though its 1020 + 5 = 1025 characters are refused, unlike
    // connectTo above.
    EXPECT_STREQ(client.name(), longName.c_str());
    EXPECT_EQ(err.finish(), "SIoClient: an address has at most 255 characters, not 256\n"
                            "SIoClient: an address name has at most 1023 characters, not 1025\n"
                            "SIoClient: couldn't connect to '" + longName + "'\n");
    // The longest connectTo allows is tried as it stands.
    CapturedFd err2(2);
    // 249 + 1 + 5 = 255 just passes the length check, so this attempt has to fail without an "at
    // most" message.
    EXPECT_FALSE(client.connectTo(std::string(249, 'h').c_str(), "12345"));
    const std::string text = err2.finish();
    EXPECT_EQ(text.find("at most"), std::string::npos) << text;
}

// A listener whose accept queue is full: the kernel drops every further
// connection request unanswered, as a host that never answers does.
class FullListener {
public:
    FullListener()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // If a step fails, port_ stays 0, which the tests check first. On success getsockname has
        // put the chosen port into address, and the connects below use it.
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        // Fill the queue (a backlog of 0 holds one), never accepting.
        for (int i = 0; i < 4; ++i) {
            // Non-blocking, because connects beyond the queue's capacity are never answered and
            // would hold up the constructor.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
            fillers_.push_back(fd);
        }
        // Until the handshakes the queue can take are done.
        ::usleep(200000);
    }
    ~FullListener()
    {
        for (int fd : fillers_)
            ::close(fd);
        ::close(listener_);
    }
    int port() const { return port_; }

    // Whether a connection to it is still unanswered after ms.
    bool silentFor(int ms) const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port_));
        // Only a connect still in progress counts as pending; an immediate success or any other
        // error means the listener is not silent.
        const bool pending = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 &&
                             errno == EINPROGRESS;
        pollfd p{fd, POLLOUT, 0};
        // poll() returns 0 only when time runs out. An established or a refused connection would
        // both make the descriptor ready and give 1.
        const bool silent = pending && ::poll(&p, 1, ms) == 0;
        ::close(fd);
        return silent;
    }

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// A connection to an address that never answers ends on a stop request,
// long before the 5 s an address gets; for the TCP client and for the
// RFC 2217 transport, which says why its open failed.
TEST(ConnectStop, AStopEndsTheConnectToAnAddressThatNeverAnswers)
{
    FullListener host;
    ASSERT_GT(host.port(), 0);
    // Not every kernel drops requests to a full queue; where they are answered, the timing below
    // would prove nothing.
    if (!host.silentFor(300))
        GTEST_SKIP() << "this kernel answers connections to a full accept queue";
    struct Case {
        const char *what;
        // A factory instead of an object, so each case starts with a fresh transport.
        std::function<std::unique_ptr<SerialIo>()> make;
        std::string name;
        const char *reason; // the RFC 2217 transport's openFailureReason()
    };
    const std::string address = "127.0.0.1:" + std::to_string(host.port());
    const Case cases[] = {
        {"TCP", [] { return std::unique_ptr<SerialIo>(new SIoClient); }, address, nullptr},
        {"RFC 2217", [] { return std::unique_ptr<SerialIo>(new SIoRfc2217); }, "rfc2217://" + address,
         "stopped before the device server was reached"},
    };
    for (const Case &c : cases) {
        std::unique_ptr<SerialIo> io = c.make();
        const auto start = std::chrono::steady_clock::now();
        // The check turns true 300 ms after the start, while the connect is still waiting for an
        // answer.
        io->setStopCheck([&] { return millisecondsSince(start) >= 300; });
        CapturedFd err(2);
        EXPECT_FALSE(io->open(c.name.c_str(), 3, 8, 2, 1)) << c.what;
        const std::string said = err.finish();
        const long long took = millisecondsSince(start);
        // Ending sooner would mean that the connect failed by itself and not through the stop;
        // ending at the full timeout would mean that the stop was ignored.
        EXPECT_GE(took, 300) << c.what;
        EXPECT_LT(took, tcpConnectTimeoutMs) << c.what << ": " << said;
        // A stop is no failure of the address: nothing is said about it.
        EXPECT_EQ(said.find("connect to 127.0.0.1"), std::string::npos) << c.what << ": " << said;
        if (c.reason) {
            // The factory returns the common base, and the reason is asked of the RFC 2217 class.
            const auto *rfc2217 = dynamic_cast<SIoRfc2217 *>(io.get());
            ASSERT_NE(rfc2217->openFailureReason(), nullptr) << c.what;
            EXPECT_EQ(std::string(rfc2217->openFailureReason()), c.reason) << c.what;
        }
    }
}

// Without a stop, the address gets its time and the connect says it failed.
TEST(ConnectStop, AnAddressThatNeverAnswersFailsAfterItsTime)
{
    FullListener host;
    ASSERT_GT(host.port(), 0);
    if (!host.silentFor(300))
        GTEST_SKIP() << "this kernel answers connections to a full accept queue";
    // Taken after the silentFor() probe, whose 300 ms must not count as time spent connecting.
    const auto start = std::chrono::steady_clock::now();
    CapturedFd err(2);
    EXPECT_EQ(tcpConnect("127.0.0.1", std::to_string(host.port()).c_str(), false), -1);
    const std::string said = err.finish();
    // A margin of 100 ms allows the wait to end slightly early.
    EXPECT_GE(millisecondsSince(start), tcpConnectTimeoutMs - 100);
    EXPECT_NE(said.find("connect to 127.0.0.1 port " + std::to_string(host.port()) +
                        " (tcp) failed: Connection timed out\n"),
              std::string::npos)
        << said;
}

TEST(SIoClientConnect, AttachTakesOverAConnectedDescriptor)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    SIoClient client;
    // From here on fds[0] is the client's, and the test closes only the other end itself.
    ASSERT_TRUE(client.attach(fds[0]));
    // A bare descriptor brings no name with it, so this placeholder is reported.
    EXPECT_STREQ(client.name(), "unknown");
    EXPECT_EQ(client.write("x", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(fds[1], &c, 1), 1);
    EXPECT_EQ(c, 'x');
    ::close(fds[1]);
}

// --------------------------------------------------------------------- set

namespace {

// Counts its handleInput calls and its own destruction.
class CountingIo : public SIoUnix {
public:
    explicit CountingIo(int *deaths = nullptr) : deaths_(deaths) {}
    ~CountingIo() override
    {
        if (deaths_)
            ++*deaths_;
    }
    int handleInput(SIoSet *set) override
    {
        ++calls;
        // The base class has to do the actual reading. Otherwise the data would stay in the pipe
        // and select() would report the descriptor again on every pass.
        return SIoUnix::handleInput(set);
    }
    int handleLine(int, char **) override { return 0; }
    int calls = 0;

private:
    int *deaths_;
};

// A pipe whose read end is meant to be adopted by a transport. The destructor closes only the
// write end, so whoever adopts r sets it to -1 and leaves the closing to the transport.
struct Pipe {
    int r = -1, w = -1;
    Pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            r = fds[0];
            w = fds[1];
        }
    }
    ~Pipe() { closeWriter(); }
    void closeWriter()
    {
        if (w >= 0)
            ::close(w);
        // Makes a second call harmless: without it the destructor could close a descriptor number
        // that has since been given to something else.
        w = -1;
    }
};

} // namespace

TEST(SIoSetPoll, TheSixtyFifthDescriptorIsLeftToTheNextPass)
{
    // Sized at once, so each Pipe is built in place. Copies made by a growing vector would close
    // the same write end more than once.
    std::vector<Pipe> pipes(65);
    std::vector<std::unique_ptr<CountingIo>> ios;
    // Declared after the transports, so the set is destroyed first and never holds pointers to
    // deleted ones.
    SIoSet set;
    for (Pipe &p : pipes) {
        ios.push_back(std::make_unique<CountingIo>());
        ASSERT_TRUE(ios.back()->adopt(p.r));
        p.r = -1;
        set.add(ios.back().get(), false);
        // Every pipe gets a full line before the first poll, so all 65 are readable at the same
        // moment.
        ASSERT_EQ(::write(p.w, "x\n", 2), 2);
    }
    // One pass serves 64 transports and returns that number. The last one added keeps its data and
    // is served by the next pass.
    EXPECT_EQ(set.poll(1000), 64);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(ios[size_t(i)]->calls, 1) << i;
    EXPECT_EQ(ios[64]->calls, 0);

    EXPECT_EQ(set.poll(1000), 1);
    EXPECT_EQ(ios[64]->calls, 1);
    // Everything has been read by now, so nothing is reported a second time.
    EXPECT_EQ(set.poll(50), 0);
}

TEST(SIoSetPoll, AnEndedTransportIsDeletedWhenOwnedAndClosedOtherwise)
{
    int deaths = 0;
    Pipe ownedPipe, keptPipe;
    // A plain new, because the set takes ownership when it is added with true.
    auto *owned = new CountingIo(&deaths);
    CountingIo kept;
    ASSERT_TRUE(owned->adopt(ownedPipe.r));
    ASSERT_TRUE(kept.adopt(keptPipe.r));
    ownedPipe.r = keptPipe.r = -1;
    SIoSet set;
    set.add(owned, true);
    set.add(&kept, false);

    // With the only writer gone, the read end reports an end of stream, which select() counts as
    // readable.
    ownedPipe.closeWriter();
    keptPipe.closeWriter();
    EXPECT_EQ(set.poll(1000), 2);
    EXPECT_EQ(deaths, 1);
    // The transport that is not owned remains a member, closed and without its name, and it is
    // left to its owner to destroy.
    EXPECT_EQ(set.size(), 1);
    EXPECT_EQ(kept.descriptor(), -1);
    EXPECT_STREQ(kept.name(), "unknown");
}

TEST(SIoSetPoll, TimesOutWhenNothingIsReadable)
{
    // The write end stays open and unused, so the read end has neither data nor an end of stream.
    Pipe pipe;
    CountingIo io;
    ASSERT_TRUE(io.adopt(pipe.r));
    pipe.r = -1;
    SIoSet set;
    set.add(&io, false);
    EXPECT_EQ(set.poll(100), 0);
    EXPECT_EQ(io.calls, 0);
}

TEST(SIoSetPoll, ReconnectsAClientOnceItsServerIsThere)
{
    const std::string name = "127.0.0.1:" + std::to_string(freePort());
    SIoClient client;
    CapturedFd err(2);
    EXPECT_FALSE(client.open(name.c_str(), 3, 8, 2, 1));
    SIoSet set;
    // A client whose open failed can still be added; the set tries to connect it again during its
    // passes.
    set.add(&client, false);
    EXPECT_EQ(set.poll(50), 0); // still nobody there, and silent about it
    EXPECT_EQ(client.descriptor(), -1);

    SIoServer server;
    CapturedFd out(1);
    ASSERT_TRUE(server.open(name.c_str(), 3, 8, 2, 1));
    out.finish();
    set.add(&server, false);
    // Client and server share one set, so its passes do both the reconnecting and the accepting.
    // The third member is the accepted side.
    ASSERT_TRUE(pollUntil(set, [&] { return set.size() == 3; }));
    EXPECT_GE(client.descriptor(), 0);
    const std::string text = err.finish();
    // The first and the last match are at the same place, so the message does not occur twice,
    // however many attempts were made.
    EXPECT_EQ(text.find("couldn't connect"), text.rfind("couldn't connect")) << text;
}

TEST(SIoSetMembers, RemoveDeletesOwnedOnesAndIgnoresStrangers)
{
    int deaths = 0;
    SIoSet set;
    auto *owned = new CountingIo(&deaths);
    CountingIo stranger(&deaths), member(&deaths);
    set.add(owned, true);
    set.add(&member, false);
    // Adding a member again is ignored, so the size stays 2.
    set.add(&member, false); // already there
    EXPECT_EQ(set.size(), 2);

    set.remove(&stranger);
    EXPECT_EQ(set.size(), 2);
    set.remove(owned);
    EXPECT_EQ(deaths, 1);
    set.remove(&member);
    // Removing a member that is not owned only takes it out of the set: the count still stands at
    // the one owned transport.
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(set.size(), 0);
}

TEST(SIoSetMembers, DestroyingTheSetDeletesOnlyOwnedTransports)
{
    int deaths = 0;
    // Outside the inner block, so its own destructor has not yet run when the deaths are counted:
    // two of the three members, the owned ones.
    CountingIo kept(&deaths);
    {
        SIoSet set;
        set.add(new CountingIo(&deaths), true);
        set.add(new CountingIo(&deaths), true);
        set.add(&kept, false);
    }
    EXPECT_EQ(deaths, 2);
}
