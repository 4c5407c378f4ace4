#include "IssuedDevice.h"

#include <cstdio>

#include "common/IssuerValues.h"

namespace yent::sim {

std::string IssuedHidPath(const std::string& instance)
{
    char ids[32];
    std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x", provisioned::kVendorId, provisioned::kProductId);
    return std::string("\\\\?\\hid#") + ids + "#" + instance + "&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
}

DeviceSpec IssuedHidDevice(std::shared_ptr<FrameDevice> token, std::string path, uint16_t featureReportLength)
{
    DeviceSpec spec;
    spec.kind = LinkKind::Hid;
    spec.vendorId = provisioned::kVendorId;
    spec.productId = provisioned::kProductId;
    spec.path = std::move(path);
    spec.token = std::move(token);
    spec.hid.featureReportLength = featureReportLength;
    return spec;
}

}  // namespace yent::sim
