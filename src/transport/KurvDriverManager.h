// The link factory: makes the link of a driver type.
#pragma once

#include <memory>

#include "transport/KurvDriver.h"

class CKurvDriverManager {
public:
    CKurvDriverManager() = delete;

    // A new, closed link of the driver type; empty for an unknown type (traced) or when the
    // allocation failed.
    static std::unique_ptr<CKurvDriver> Create(DRV_TYPE enumDrvType);
};
