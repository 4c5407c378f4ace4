// The C run-time heap as the loaded DLL uses it: its imports of malloc, calloc, realloc and free
// are pointed at counting stand-ins, which tell how many blocks and bytes the DLL holds and can
// make one chosen allocation fail.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace yent::test {

struct HeapFigures {
    int64_t blocks = 0;  // blocks the DLL allocated and has not freed since the hooks went in
    int64_t bytes = 0;
};

// Points the module's heap imports at the counting stand-ins; the number of entries rewritten.
unsigned HookDllHeap(HMODULE module);

HeapFigures DllHeap();

// The allocation after `skip` further successful ones fails (returns NULL), once.
void FailAllocationAfter(unsigned skip);
// Takes back an armed failure; whether it had fired.
bool DisarmAllocationFailure();

// Busy bytes in every heap of the process, walked block by block.
size_t ProcessHeapBytes();

}  // namespace yent::test
