// The SetupAPI and registry stand-in, called directly: the size protocol of
// its property and value reads and its device sets. Which devices it lists
// is tested through enumerateSerialPorts in the transport tests.
#include "PtyTestSupport.h"

#include <windows.h>
#include <setupapi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const GUID kPorts = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const GUID kOther = {0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

class SetupApiTest : public ::testing::Test {
protected:
    SetupApiTest()
        : root("KORVO_SYSFS_ROOT", "/nonexistent-korvo-sysfs"),
          ports("KORVO_VIRTUAL_PORTS", "/dev/pts/4=Simulated (pts/4);/dev/pts/5")
    {
    }
    ScopedEnv root;
    ScopedEnv ports;
};

TEST_F(SetupApiTest, PropertyAndValueSizes)
{
    HDEVINFO set = SetupDiGetClassDevsA(&kPorts, nullptr, nullptr, DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA dev;
    std::memset(&dev, 0, sizeof dev);
    dev.cbSize = sizeof dev;
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &dev));

    const std::string friendly = "Simulated (pts/4)";
    DWORD size = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &dev, SPDRP_FRIENDLYNAME, nullptr, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, friendly.size() + 1);
    char small[4];
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &dev, SPDRP_FRIENDLYNAME, nullptr,
                                                   reinterpret_cast<PBYTE>(small), sizeof small, &size));
    char text[64];
    DWORD type = 0;
    ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &dev, SPDRP_FRIENDLYNAME, &type,
                                                  reinterpret_cast<PBYTE>(text), sizeof text, nullptr));
    EXPECT_EQ(std::string(text), friendly);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

    HKEY key = SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    ASSERT_NE(static_cast<void *>(key), INVALID_HANDLE_VALUE);
    size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "PortName", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, std::strlen("/dev/pts/4") + 1);
    DWORD smallSize = 3;
    EXPECT_EQ(RegQueryValueExA(key, "PortName", nullptr, nullptr, reinterpret_cast<LPBYTE>(small), &smallSize),
              ERROR_MORE_DATA);
    EXPECT_EQ(smallSize, size);
    DWORD textSize = sizeof text;
    EXPECT_EQ(RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<LPBYTE>(text), &textSize),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(text), "/dev/pts/4");
    EXPECT_EQ(RegQueryValueExA(key, "PortNumber", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // The second device has no friendly name.
    ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 1, &dev));
    size = 0;
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &dev, SPDRP_FRIENDLYNAME, nullptr, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(size, 0u);

    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 2, &dev));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApiTest, DeviceSets)
{
    // A class with no serial devices: an empty set, not a failure.
    HDEVINFO other = SetupDiGetClassDevsA(&kOther, nullptr, nullptr, DIGCF_PRESENT);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    SP_DEVINFO_DATA dev;
    std::memset(&dev, 0, sizeof dev);
    dev.cbSize = sizeof dev;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(other, 0, &dev));

    // A device record of the wrong size is refused.
    HDEVINFO set = SetupDiGetClassDevsA(&kPorts, nullptr, nullptr, DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    dev.cbSize = sizeof dev - 1;
    EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &dev));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));

    // Handles of one kind are no good as another.
    EXPECT_FALSE(CloseHandle(set));
    DCB dcb{};
    EXPECT_FALSE(GetCommState(set, &dcb));
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(set)), ERROR_INVALID_HANDLE);

    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(other));
    EXPECT_EQ(SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
}

} // namespace
