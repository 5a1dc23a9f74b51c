// SIoWin's private state record. Only SIoWin.cpp and the transport tests,
// which look at the open handle through the Win32 calls, include this.
#pragma once

#include "SIoWin.h"

#include <windows.h>

#include <string>

struct SIoWin::State {
    std::string devicePath; // the path opened, "\\.\" included; empty while not open
    HANDLE handle = nullptr;

    HANDLE ioEvent = nullptr;   // completes the overlapped reads and writes
    HANDLE waitEvent = nullptr; // completes the receive-event wait
    // The receive-event wait (WaitCommEvent) may stay pending from one
    // waitReadable to the next; its OVERLAPPED and output live here.
    OVERLAPPED waitOverlapped{};
    DWORD waitEvents = 0;
    bool waitPending = false;
    bool receiveEvents = false; // the driver takes receive-event waits
    bool timerPeriod = false;   // 1 ms timer resolution asked for while open

    std::string openFailure; // why the last open failed, as far as the system said

    // The device went away while open: the handle was closed, devicePath
    // kept for the messages, and every call fails at once from then on.
    bool gone = false;
    std::string goneReason; // the system's words for the error that said so
};

// For tests: the Win32 handle an SIoWin holds (null while not open).
struct SIoWinInspector {
    static HANDLE handleOf(const SIoWin &io) { return io.d->handle; }
};
