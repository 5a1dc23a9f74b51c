// Opening and examining files by a UTF-8 path. Every file name above this
// layer is UTF-8: on Windows it is converted to UTF-16 and opened through the
// wide-character calls, so that a name outside the ANSI code page (a user
// folder named "Łukasz", a folder in Greek or Japanese) opens as it does on
// Linux, where a path is bytes and goes to fopen() and stat() unchanged.
#pragma once

#include <cstdint>
#include <cstdio>

// fopen() of the file at utf8Path with the given mode ("rb", "ab", ...).
// Null with errno set when it fails; a path that is not UTF-8 on Windows
// fails with EINVAL.
std::FILE *openFile(const char *utf8Path, const char *mode);

// What stat() tells of a file.
struct FileStatus {
    uint64_t size = 0;
    bool folder = false;
};

// stat() of the file at utf8Path into status. False with errno set when it
// fails (status is left alone).
bool fileStatus(const char *utf8Path, FileStatus &status);
