# Writes the demo's import slots from the DLL's export list: for each export "NAME@N", the
# pointer that a call through the import library reads (__imp__NAME@N), and its entry in the
# table that fills them.
file(STRINGS ${DEF_FILE} lines REGEX "^[ \t]+SKF_[A-Za-z]+@[0-9]+")
set(slots "")
set(table "")
set(index 0)
foreach(line IN LISTS lines)
    string(REGEX MATCH "SKF_[A-Za-z]+@[0-9]+" decorated "${line}")
    string(REGEX REPLACE "@[0-9]+$" "" name "${decorated}")
    string(APPEND slots "void* g_slot${index} __asm__(\"__imp__${decorated}\") = nullptr;\n")
    string(APPEND table "    {\"${name}\", &g_slot${index}},\n")
    math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT} "// Written by the build from the DLL's export list.
#include <cstdio>

#include \"DemoImportSlots.h\"

extern \"C\" {
${slots}}

namespace {

struct Slot {
    const char* name;
    void** slot;
};

const Slot kSlots[] = {
${table}};

}  // namespace

bool yent::demo::FillImportSlots(HMODULE dll)
{
    for (const Slot& slot : kSlots) {
        *slot.slot = reinterpret_cast<void*>(GetProcAddress(dll, slot.name));
        if (*slot.slot == nullptr) {
            std::printf(\"YentSKF.dll does not export %s\\n\", slot.name);
            return false;
        }
    }
    return true;
}
")
