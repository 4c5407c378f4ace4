// The window tests run in a program that carries the library's resources itself.
#include <windows.h>

#include <gtest/gtest.h>

#include "common/Module.h"

int main(int argc, char** argv)
{
    g_hModule = GetModuleHandleW(nullptr);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
