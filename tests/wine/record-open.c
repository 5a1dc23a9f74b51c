/* A stand-in for the browser in the Windows program's test under Wine
   (scripts/test-windows.sh): registered as the program that opens .html
   files, it appends its command line, in UTF-8, to a file beside itself
   (record-open.log for record-open.exe) and ends. What the wizard's Help
   asked Windows to open is then read from that file. */
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

int main(void)
{
    wchar_t path[MAX_PATH + 8];
    DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return 1;
    wchar_t *dot = wcsrchr(path, L'.');
    if (!dot)
        return 1;
    wcscpy(dot, L".log");

    const wchar_t *line = GetCommandLineW();
    int bytes = WideCharToMultiByte(CP_UTF8, 0, line, -1, NULL, 0, NULL, NULL);
    char *text = bytes > 0 ? malloc((size_t)bytes) : NULL;
    if (!text || !WideCharToMultiByte(CP_UTF8, 0, line, -1, text, bytes, NULL, NULL))
        return 1;
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ, NULL, OPEN_ALWAYS, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    BOOL ok = WriteFile(file, text, (DWORD)(bytes - 1), &written, NULL) && WriteFile(file, "\r\n", 2, &written, NULL);
    CloseHandle(file);
    free(text);
    return ok ? 0 : 1;
}
