// The library's entry routine: the trace provider and OpenSSL live from process attach to detach.
#include <windows.h>

#include <openssl/crypto.h>

#include "common/Module.h"
#include "common/Trace.h"

BOOL WINAPI DllMain(HINSTANCE hModule, DWORD reason, LPVOID reserved)
{
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            yent::trace::Attach();
            g_hModule = hModule;
            // OpenSSL must neither read a configuration file nor leave an exit handler behind
            // that outlives this module; it is released on unload instead.
            OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
            break;
        case DLL_PROCESS_DETACH:
            yent::trace::Detach();
            // At process exit (reserved set) the other threads are gone and the process goes
            // with its memory; only an unload while the process runs releases OpenSSL.
            if (reserved == nullptr) OPENSSL_cleanup();
            break;
        default:
            break;
    }
    return TRUE;
}
