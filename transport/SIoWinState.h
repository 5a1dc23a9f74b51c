// SIoWin's private state record. Only SIoWin.cpp and the transport tests,
// which look at the open handle through the Win32 calls, include this.
#pragma once

#include "SIoWin.h"

#include <windows.h>

#include <string>

struct SIoWin::State {
    std::string devicePath; // the path opened, "\\.\" included; empty while not open
    HANDLE handle = nullptr;
};

// For tests: the Win32 handle an SIoWin holds (null while not open).
struct SIoWinInspector {
    static HANDLE handleOf(const SIoWin &io) { return io.d->handle; }
};
