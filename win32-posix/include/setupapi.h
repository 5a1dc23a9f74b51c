// The SetupAPI calls that list the serial devices, over the Linux sysfs
// device tree (see win32-posix/SetupApi.cpp for how devices map to classes).
#pragma once

#include "windows.h"

// Lists devices in steps: SetupDiGetClassDevsA yields a set, SetupDiEnumDeviceInfo fills an
// SP_DEVINFO_DATA per index, and that record goes back with the same set to read a property or
// open the device's registry key, until the set is destroyed.
typedef PVOID HDEVINFO;

typedef struct _SP_DEVINFO_DATA {
    // Under Win32 rules the caller sets this to sizeof(SP_DEVINFO_DATA) before enumerating.
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

// Bits to OR together: present devices of all classes is 0x02 | 0x04 = 0x06.
#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

// Codes rather than bits, so each call asks for one property.
#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_MFG 0x0000000B
#define SPDRP_FRIENDLYNAME 0x0000000C

#define DICS_FLAG_GLOBAL 0x00000001
#define DICS_FLAG_CONFIGSPECIFIC 0x00000002
#define DIREG_DEV 0x00000001
#define DIREG_DRV 0x00000002

HDEVINFO SetupDiGetClassDevsA(const GUID *classGuid, PCSTR enumerator, HWND parent, DWORD flags);
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data);
BOOL SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property,
                                       PDWORD regDataType, PBYTE buffer, DWORD bufferSize,
                                       PDWORD requiredSize);
// Win32 signals failure here with INVALID_HANDLE_VALUE, not null; an opened key needs its own
// RegCloseKey.
HKEY SetupDiOpenDevRegKey(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD scope, DWORD hwProfile,
                          DWORD keyType, REGSAM desired);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
