// The part of the Win32 API that this program uses, implemented over POSIX
// (termios, poll, flock, sysfs) so that the code written against Win32 builds
// and runs unchanged on Linux. Only the calls and constants the program needs
// are here; their behaviour follows the Win32 documentation.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int BOOL;
typedef unsigned int UINT;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef LONG LSTATUS;
typedef char CHAR;
typedef void *PVOID;
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef void *HANDLE;
typedef void *HWND;
typedef BYTE *PBYTE;
typedef BYTE *LPBYTE;
typedef DWORD *PDWORD;
typedef DWORD *LPDWORD;
typedef const char *LPCSTR;
typedef const char *PCSTR;
typedef char *LPSTR;
typedef DWORD REGSAM;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define WINAPI
#define MAXDWORD 0xffffffffu
#define INFINITE 0xffffffffu
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;

// Error codes (GetLastError, registry status).
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_READY 21L
#define ERROR_BAD_COMMAND 22L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_INVALID_DATA 13L
#define ERROR_IO_DEVICE 1117L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_DEVICE_REMOVED 1617L
#define ERROR_INVALID_USER_BUFFER 1784L

DWORD GetLastError(void);
void SetLastError(DWORD code);

// Files and devices.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_NORMAL 0x80u
#define FILE_FLAG_OVERLAPPED 0x40000000u

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Internal holds the status of the operation (STATUS_PENDING while it runs,
// else 0 or a Win32 error code here), InternalHigh the bytes transferred.
#define STATUS_PENDING 0x103
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// "\\.\NAME" opens /dev/NAME, or NAME itself when it is an absolute path.
// Only OPEN_EXISTING is supported, always exclusively: a port held by another
// program (or handle) fails with ERROR_SHARING_VIOLATION, a device the user
// may not open with ERROR_ACCESS_DENIED. (Windows reports ERROR_ACCESS_DENIED
// for both; Linux tells them apart, and so does this layer.)
//
// With FILE_FLAG_OVERLAPPED, ReadFile, WriteFile and WaitCommEvent take an
// OVERLAPPED. Reads and writes then complete before they return (as Windows
// may let them); a receive-event wait stays pending until input arrives.
//
// A device that goes away while open (a USB serial adapter unplugged; on
// Linux the terminal hangs up: EIO, POLLHUP, the end of input) leaves a dead
// handle, as on Windows: a pending receive-event wait completes with
// ERROR_OPERATION_ABORTED (the driver cancels what it holds), and from then
// on every call on the handle but CloseHandle fails with
// ERROR_DEVICE_NOT_CONNECTED, even should a terminal of the same name come
// back. On a real tty (not a pseudo-terminal) CreateFileA also sets the
// driver's low-latency flag (ASYNC_LOW_LATENCY; an FTDI driver then flushes
// its received bytes after 1 ms instead of its latency timer); see
// KorvoGetLowLatency below.
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
              LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped);
BOOL CloseHandle(HANDLE object);

// Communications devices.
#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4

#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2

#define DTR_CONTROL_DISABLE 0x00
#define DTR_CONTROL_ENABLE 0x01
#define DTR_CONTROL_HANDSHAKE 0x02
#define RTS_CONTROL_DISABLE 0x00
#define RTS_CONTROL_ENABLE 0x01
#define RTS_CONTROL_HANDSHAKE 0x02
#define RTS_CONTROL_TOGGLE 0x03

#define CBR_110 110
#define CBR_300 300
#define CBR_600 600
#define CBR_1200 1200
#define CBR_2400 2400
#define CBR_4800 4800
#define CBR_9600 9600
#define CBR_14400 14400
#define CBR_19200 19200
#define CBR_38400 38400
#define CBR_56000 56000
#define CBR_57600 57600
#define CBR_115200 115200
#define CBR_128000 128000
#define CBR_256000 256000

#define CE_RXOVER 0x0001
#define CE_OVERRUN 0x0002
#define CE_RXPARITY 0x0004
#define CE_FRAME 0x0008
#define CE_BREAK 0x0010

typedef struct _DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
} DCB, *LPDCB;

typedef struct _COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
} COMMTIMEOUTS, *LPCOMMTIMEOUTS;

typedef struct _COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    DWORD fReserved : 25;
    DWORD cbInQue;
    DWORD cbOutQue;
} COMSTAT, *LPCOMSTAT;

// Not a Win32 call (this layer's own, for what Windows keeps in the
// driver's settings instead): TRUE when CreateFileA put the port's driver
// into low-latency mode, or found it there; FALSE, with why (a
// pseudo-terminal, a driver without the mode) written into why, otherwise.
BOOL KorvoGetLowLatency(HANDLE file, LPSTR why, DWORD whySize);

BOOL GetCommState(HANDLE file, LPDCB dcb);
BOOL SetCommState(HANDLE file, LPDCB dcb);
BOOL GetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts);
BOOL SetCommTimeouts(HANDLE file, LPCOMMTIMEOUTS timeouts);
BOOL ClearCommError(HANDLE file, LPDWORD errors, LPCOMSTAT stat);

// Communications events: only EV_RXCHAR is ever reported (input waiting).
#define EV_RXCHAR 0x0001
#define EV_RXFLAG 0x0002
#define EV_TXEMPTY 0x0004
#define EV_CTS 0x0008
#define EV_DSR 0x0010
#define EV_RLSD 0x0020
#define EV_BREAK 0x0040
#define EV_ERR 0x0080
#define EV_RING 0x0100

BOOL SetCommMask(HANDLE file, DWORD eventMask);
BOOL GetCommMask(HANDLE file, LPDWORD eventMask);
BOOL WaitCommEvent(HANDLE file, LPDWORD eventMask, LPOVERLAPPED overlapped);
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);
BOOL CancelIo(HANDLE file);

// Events and waiting.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xffffffffu

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds);

// Sleeping. Set KORVO_WINDOWS_TIMER=1 to have sleeps and wait time-outs
// last as long as on Windows at its default timer resolution: rounded up to
// whole 15.625 ms ticks, unless a 1 ms resolution was asked for with
// timeBeginPeriod (mmsystem.h) and not yet given back.
void Sleep(DWORD milliseconds);
DWORD SleepEx(DWORD milliseconds, BOOL alertable);

// Console control events. SIGINT is CTRL_C_EVENT, SIGQUIT (Ctrl-\ on a
// terminal) CTRL_BREAK_EVENT, SIGHUP (the terminal went away) and SIGTERM
// (what "End task" is on Linux) CTRL_CLOSE_EVENT; these signals are caught
// from the first call of SetConsoleCtrlHandler on. As on Windows, each
// event's handlers run on a new thread, one event at a time (a handler
// that blocks holds back the next event), the handler added last first,
// until one returns TRUE; when none does, the default handler ends the
// process (here: as the signal's default action would). After the
// handlers of CTRL_CLOSE_EVENT the process ends whatever they returned,
// and 5 s after the event even while a handler still runs. A null handler
// with add TRUE ignores CTRL_C_EVENT (FALSE restores it); removing a
// handler that is not in the list fails with ERROR_INVALID_PARAMETER.
#define CTRL_C_EVENT 0
#define CTRL_BREAK_EVENT 1
#define CTRL_CLOSE_EVENT 2
#define CTRL_LOGOFF_EVENT 5
#define CTRL_SHUTDOWN_EVENT 6

typedef BOOL(WINAPI *PHANDLER_ROUTINE)(DWORD ctrlType);
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add);

// Registry: the keys that exist are the device keys handed out by
// SetupDiOpenDevRegKey ("PortName", and "LatencyTimer", REG_DWORD, for an
// FTDI adapter) and
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM (the serial ports the
// drivers registered; see win32-posix/SetupApi.cpp). Opening any other key
// fails with ERROR_FILE_NOT_FOUND. Value names are compared case-insensitively.
typedef struct HKEY__ *HKEY;
typedef HKEY *PHKEY;
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define KEY_QUERY_VALUE 0x0001
#define KEY_READ 0x20019
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7

LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM desired, PHKEY result);
LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                         LPBYTE data, LPDWORD dataSize);
// The value at `index`, ERROR_NO_MORE_ITEMS past the last one. *valueNameSize
// is the name buffer's size in characters, NUL included; on success it is the
// name's length without the NUL. *dataSize is the data buffer's size in bytes;
// it becomes the data's size (a REG_SZ string's NUL counted) whether or not
// the data fit. A buffer too small for the name or the data gives
// ERROR_MORE_DATA, with neither name nor data written and *valueNameSize as it
// was. data may be null to learn only the size.
LSTATUS RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, LPDWORD valueNameSize, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD dataSize);
LSTATUS RegCloseKey(HKEY key);
