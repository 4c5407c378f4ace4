// The import slots of the example's calls into YentSKF.dll, filled from a DLL that is already
// loaded. The build writes the slots from the DLL's export list, so that every export has one.
#pragma once

#include <windows.h>

namespace yent::demo {

// Fills every slot from dll; false (after naming the missing export) when one is not there.
bool FillImportSlots(HMODULE dll);

}  // namespace yent::demo
