// The log file the wizard and the command line append their diagnostic lines
// to, one line each with its time and the program's name, in the user's
// application-data folder. Safe to use from any thread.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include <QString>

class RunLog {
public:
    // The log file's path: korvo-setup.log in the folder "Korvo Setup" of
    // the user's local application data (%LOCALAPPDATA% on Windows), or of
    // the XDG data home on Linux (~/.local/share/korvo-setup). Needs a
    // QCoreApplication for the lookup.
    static QString defaultPath();

    // program names the writer in every line ("korvo-cli").
    explicit RunLog(std::string program);
    ~RunLog();

    RunLog(const RunLog &) = delete;
    RunLog &operator=(const RunLog &) = delete;

    // Opens path for appending, creating its folder when needed. False when
    // it cannot be opened; lines are then dropped, and problem() says why.
    bool open(const QString &path);
    bool isOpen() const;
    const QString &path() const { return path_; }
    // Empty while lines go to the file; otherwise why they cannot.
    QString problem() const;

    // Appends "YYYY-MM-DD hh:mm:ss.zzz program: text" (text without its line end).
    void line(const std::string &text);

private:
    std::string program_;
    QString path_;
    QString problem_;
    mutable std::mutex mutex_;
    std::FILE *file_ = nullptr;
};
