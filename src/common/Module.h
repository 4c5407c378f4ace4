// The library's own module, from which its dialogs, strings and pictures are loaded.
#pragma once

#include <windows.h>

extern HMODULE g_hModule;
