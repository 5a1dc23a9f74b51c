// korvo-cli as a child process for the tests: its output in files, its
// exit status and its peak memory.
#pragma once

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One korvo-cli process. Standard output and error go to files (or standard
// output to a terminal), standard input is empty. Started by root with
// asNobody set, it runs as the user nobody.
class CliProcess {
public:
    CliProcess(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
               const std::string &dir, int stdoutFd = -1, bool asNobody = false)
        : outPath_(dir + "/cli-out.txt")
        , errPath_(dir + "/cli-err.txt")
    {
        std::vector<std::string> all{KORVO_CLI_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);

        // The test's environment without a display, plus env.
        std::vector<std::string> vars;
        for (char **e = environ; *e; ++e) {
            const std::string var = *e;
            const std::string name = var.substr(0, var.find('='));
            if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "QT_QPA_PLATFORM" || env.count(name))
                continue;
            vars.push_back(var);
        }
        for (const auto &kv : env)
            vars.push_back(kv.first + "=" + kv.second);
        std::vector<char *> envp;
        for (std::string &v : vars)
            envp.push_back(&v[0]);
        envp.push_back(nullptr);

        const int out = stdoutFd >= 0 ? stdoutFd : ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            if (asNobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
                _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (stdoutFd < 0)
            ::close(out);
        ::close(err);
        ::close(in);
    }

    ~CliProcess()
    {
        if (pid_ > 0 && status_ == -1) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Its exit status (128 + the signal when a signal ended it), or -1 when
    // it did not end within timeoutMs.
    int wait(int timeoutMs = 120000)
    {
        using Clock = std::chrono::steady_clock;
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (status_ == -1 && Clock::now() < until) {
            int raw;
            rusage usage{};
            const pid_t r = wait4(pid_, &raw, WNOHANG, &usage);
            if (r == pid_) {
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                maxRssKb_ = usage.ru_maxrss;
            }
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

    // Waits until its standard output holds text.
    bool waitForOutput(const std::string &text, int timeoutMs)
    {
        using Clock = std::chrono::steady_clock;
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < until) {
            if (out().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    pid_t pid() const { return pid_; }
    std::string out() const { return readFile(outPath_); }
    std::string err() const { return readFile(errPath_); }
    // The most memory it held at once, in KiB, once it ended.
    long maxRssKb() const { return maxRssKb_; }

private:
    std::string outPath_, errPath_;
    pid_t pid_ = -1;
    int status_ = -1;
    long maxRssKb_ = -1;
};
