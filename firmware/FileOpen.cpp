#include "FileOpen.h"

#include <cerrno>

#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <windows.h>

#include <string>

namespace {

// The UTF-16 form of a UTF-8 text; false (errno EINVAL) when it is not UTF-8.
bool wideText(const char *utf8, std::wstring &wide)
{
    wide.clear();
    if (!*utf8)
        return true;
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (n <= 0) {
        errno = EINVAL;
        return false;
    }
    wide.resize(size_t(n));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, &wide[0], n) != n) {
        errno = EINVAL;
        return false;
    }
    wide.resize(size_t(n) - 1); // the terminating null
    return true;
}

} // namespace

std::FILE *openFile(const char *utf8Path, const char *mode)
{
    std::wstring path, wideMode;
    if (!utf8Path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    if (!wideText(utf8Path, path) || !wideText(mode, wideMode))
        return nullptr;
    return _wfopen(path.c_str(), wideMode.c_str());
}

bool fileStatus(const char *utf8Path, FileStatus &status)
{
    std::wstring path;
    if (!utf8Path) {
        errno = EINVAL;
        return false;
    }
    if (!wideText(utf8Path, path))
        return false;
    struct _stat64 st;
    if (_wstat64(path.c_str(), &st) != 0)
        return false;
    status.size = st.st_size < 0 ? 0 : uint64_t(st.st_size);
    status.folder = (st.st_mode & S_IFMT) == S_IFDIR;
    return true;
}

#else

std::FILE *openFile(const char *utf8Path, const char *mode)
{
    if (!utf8Path || !mode) {
        errno = EINVAL;
        return nullptr;
    }
    return std::fopen(utf8Path, mode);
}

bool fileStatus(const char *utf8Path, FileStatus &status)
{
    if (!utf8Path) {
        errno = EINVAL;
        return false;
    }
    struct stat st;
    if (stat(utf8Path, &st) != 0)
        return false;
    status.size = st.st_size < 0 ? 0 : uint64_t(st.st_size);
    status.folder = S_ISDIR(st.st_mode);
    return true;
}

#endif
