/*
 * Defines the shared module handle, which is null until it is assigned.
 */
#include "common/Module.h"

HMODULE g_hModule = nullptr;
