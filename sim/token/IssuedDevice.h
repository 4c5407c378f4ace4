// Where a test plugs a simulated token: a HID device with the issuer's USB ids under an interface
// path of the form the library looks for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bus/Bus.h"

namespace yent::sim {

// A button token's flash reads come back in 2048-byte pieces: one feature report must hold them.
inline constexpr uint16_t kButtonTokenReportLength = 2079;

// The HID interface path of a device with the issuer's ids whose instance part is instance.
std::string IssuedHidPath(const std::string& instance);

// A HID device with the issuer's ids at path, served by token; without a report length it keeps
// the bus's default.
DeviceSpec IssuedHidDevice(std::shared_ptr<FrameDevice> token, std::string path,
                           uint16_t featureReportLength = DeviceSpec{}.hid.featureReportLength);

}  // namespace yent::sim
