// Owner of a device-information set of the device installation services.
#pragma once

#include <windows.h>
#include <setupapi.h>

class DeviceInfoSet {
public:
    explicit DeviceInfoSet(HDEVINFO hDevInfo) : m_hDevInfo(hDevInfo) {}
    ~DeviceInfoSet()
    {
        if (IsValid()) {
            SetupDiDestroyDeviceInfoList(m_hDevInfo);
        }
    }

    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;

    HDEVINFO Get() const { return m_hDevInfo; }
    bool IsValid() const { return m_hDevInfo != INVALID_HANDLE_VALUE && m_hDevInfo != nullptr; }

private:
    HDEVINFO m_hDevInfo;
};
