// What one generator's run did, as a machine-readable record: one JSON
// object on a line of its own (JSON Lines), the lines korvo-cli's --report
// writes and that the wizard can write too. The fields, in this order:
//
//   port           the port as the run opened it
//   job            "firmware" or "pattern"
//   position       the pattern position (0-9); null for firmware
//   file           the file's path as it was given
//   sha256         the SHA-256 of the file's bytes, lower-case hex
//   outcome        "done", "refused", "port-failed", "device-failed", "stopped"
//   exit_status    korvo-cli's exit status for this generator alone
//   state          where the run left the generator (RunResult::stateText)
//   cause          why it failed, in plain words; "" when it did not
//   start, end     when the run began and ended, UTC, ISO 8601 to the ms
//   bytes_written  bytes the generator (or its bootloader) acknowledged
//   erased         what was erased: "pages 0-63", "sector 5", "the whole
//                  flash", "pattern position 3"; "" when nothing was
//   erased_count   how many pages, sectors or positions that is
//   verified       the written flash was read back and found equal (a
//                  pattern upload is never read back: false)
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include <QString>

#include "RunResult.h"

// A JSON object written on one line, its fields in the order they are added.
class JsonLine {
public:
    JsonLine &field(const char *name, const QString &text);
    JsonLine &field(const char *name, long long number);
    JsonLine &field(const char *name, bool value);
    JsonLine &null(const char *name);
    // The object, without a line end.
    std::string text() const { return "{" + body_ + "}"; }

    // text as a JSON string, quotes and escapes included (UTF-8).
    static std::string quoted(const QString &text);

private:
    void name(const char *name);
    std::string body_;
};

struct RunRecord {
    enum class Job { Firmware, Pattern };

    QString port;
    Job job = Job::Firmware;
    int position = -1;
    QString file;
    QString sha256;
    RunResult result;
    int exitStatus = 0;
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;

    // The record's line, without its line end.
    std::string jsonLine() const;
    // What the run's erase was confirmed for, and how many units that is.
    QString erased() const;
    unsigned erasedCount() const;
};

// "2027-01-04T21:30:00.123Z".
QString utcTimestamp(std::chrono::system_clock::time_point time);
// The SHA-256 of the file's bytes (a UTF-8 path), lower-case hex; empty when
// it cannot be read.
QString fileSha256(const QString &path);
// The word a record gives an outcome: "done", "device-failed" ...
QString outcomeWord(RunOutcome outcome);

// A JSON Lines file that records are appended to, one line each, as runs
// end. Safe to use from any thread.
class RunRecordFile {
public:
    RunRecordFile() = default;
    ~RunRecordFile();
    RunRecordFile(const RunRecordFile &) = delete;
    RunRecordFile &operator=(const RunRecordFile &) = delete;

    // Opens path (UTF-8) for appending, creating it when needed. False when
    // it cannot be opened: problem() says why.
    bool open(const QString &path);
    bool isOpen() const;
    QString problem() const;
    // Appends the record's line and flushes it to the file.
    bool write(const RunRecord &record);

private:
    mutable std::mutex mutex_;
    std::FILE *file_ = nullptr;
    QString problem_;
};
