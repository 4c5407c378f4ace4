// Points a module's imports of platform functions at the bus's stand-ins: the import address
// table of a module already loaded, or, while a DLL is being loaded, the export tables of the
// system libraries it imports from, so that its entry routine already calls the stand-ins.
#pragma once

#include "StandIns.h"

namespace yent::sim {

class ImportRedirector {
public:
    explicit ImportRedirector(std::span<const Redirection> redirections);

    // Rewrites every import address table entry of the module that names a redirected function
    // (or already holds its platform address). Returns the number of entries rewritten.
    unsigned PatchImports(HMODULE module) const;

    // Loads the DLL while the system libraries' export tables point at the stand-ins, then
    // restores them and patches the DLL's import table as well. nullptr (with the loader's last
    // error) when the DLL cannot be loaded.
    HMODULE LoadRedirected(const wchar_t* path) const;

private:
    std::span<const Redirection> m_redirections;
};

}  // namespace yent::sim
