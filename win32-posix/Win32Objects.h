// The objects behind the handles of the Win32 stand-in. Every handle points
// to one of these; the tag at the start lets each call refuse a handle of the
// wrong kind (or a stale one) instead of misusing it.
#pragma once

#include "windows.h"

namespace win32posix {

enum class ObjectKind : uint32_t {
    Dead = 0,
    CommPort = 0x434f4d31,   // "COM1"
    DeviceSet = 0x44455631,  // "DEV1"
    RegistryKey = 0x52454731 // "REG1"
};

struct ObjectHeader {
    explicit ObjectHeader(ObjectKind k) : kind(k) {}
    ~ObjectHeader() { kind = ObjectKind::Dead; }
    ObjectHeader(const ObjectHeader &) = delete;
    ObjectHeader &operator=(const ObjectHeader &) = delete;
    ObjectKind kind;
};

// The object a handle points to when it is of the given kind, else null.
template <typename T>
T *objectOf(const void *handle)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return nullptr;
    auto *header = static_cast<const ObjectHeader *>(handle);
    if (header->kind != T::kKind)
        return nullptr;
    return static_cast<T *>(const_cast<ObjectHeader *>(header));
}

} // namespace win32posix
