// send-console-event.exe IMAGE EVENT: delivers a console control event
// (c, break or close) to the one running process of the program IMAGE
// (e.g. korvo-cli.exe) the way Windows delivers it: a new thread in that
// process that starts at kernelbase's CtrlRoutine with the event as its
// argument, which calls the process's handlers, the one added last first.
// For close it then does what Windows does after the close: it ends the
// process as soon as the handlers returned, or 5 s after the event, with
// STATUS_CONTROL_C_EXIT, unless the process ended by itself before.
//
// A Windows program for scripts/test-wine-console-events.sh, which says why
// Wine cannot deliver Ctrl-Break or a close itself.
//
// Prints one line of what happened; exit status 0 when the event was
// delivered, 1 when not, 2 on a usage error.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>

namespace {

// The one process of the program image, 0 when there is none or more.
DWORD findProcess(const char *image)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    DWORD found = 0;
    int count = 0;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
        if (_stricmp(entry.szExeFile, image) == 0) {
            found = entry.th32ProcessID;
            ++count;
        }
    }
    CloseHandle(snapshot);
    return count == 1 ? found : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: send-console-event.exe IMAGE c|break|close\n");
        return 2;
    }
    DWORD event;
    if (std::strcmp(argv[2], "c") == 0)
        event = CTRL_C_EVENT;
    else if (std::strcmp(argv[2], "break") == 0)
        event = CTRL_BREAK_EVENT;
    else if (std::strcmp(argv[2], "close") == 0)
        event = CTRL_CLOSE_EVENT;
    else {
        std::fprintf(stderr, "send-console-event.exe: no such event: %s\n", argv[2]);
        return 2;
    }

    const DWORD pid = findProcess(argv[1]);
    if (pid == 0) {
        std::printf("not delivered: not exactly one process of %s\n", argv[1]);
        return 1;
    }
    HANDLE process = OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                                     PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_TERMINATE | SYNCHRONIZE,
                                 FALSE, pid);
    if (process == nullptr) {
        std::printf("not delivered: cannot open process %lu (error %lu)\n", pid, GetLastError());
        return 1;
    }
    // System DLLs lie at the same address in every process.
    const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernelbase.dll"), "CtrlRoutine")));
    if (routine == nullptr) {
        std::printf("not delivered: kernelbase.dll has no CtrlRoutine\n");
        return 1;
    }
    const DWORD sent = GetTickCount();
    HANDLE thread = CreateRemoteThread(process, nullptr, 0, routine,
                                       reinterpret_cast<void *>(static_cast<ULONG_PTR>(event)), 0, nullptr);
    if (thread == nullptr) {
        std::printf("not delivered: no thread in process %lu (error %lu)\n", pid, GetLastError());
        return 1;
    }

    // The process ends, or the handlers return. A thread that the
    // process's own exit ended looks the same as one whose handlers
    // returned: the process's end within a moment tells them apart.
    HANDLE both[] = {process, thread};
    const DWORD limit = event == CTRL_CLOSE_EVENT ? 5000 : 10000;
    const DWORD first = WaitForMultipleObjects(2, both, FALSE, limit);
    const bool returned = first == WAIT_OBJECT_0 + 1 && WaitForSingleObject(process, 500) != WAIT_OBJECT_0;
    const DWORD took = GetTickCount() - sent;
    DWORD status = 0;
    if (first == WAIT_OBJECT_0 || (first == WAIT_OBJECT_0 + 1 && !returned)) {
        GetExitCodeProcess(process, &status);
        std::printf("delivered: the process ended by itself after %lu ms, status %lu\n", took, status);
    } else if (event != CTRL_CLOSE_EVENT) {
        std::printf(returned ? "delivered: the handlers returned after %lu ms\n"
                             : "delivered: the handlers had not returned after %lu ms\n",
                    took);
    } else {
        TerminateProcess(process, STATUS_CONTROL_C_EXIT);
        std::printf(returned ? "delivered: the handlers returned after %lu ms; process ended\n"
                             : "delivered: the handlers had not returned after %lu ms; process ended\n",
                    took);
    }
    CloseHandle(thread);
    CloseHandle(process);
    return 0;
}
