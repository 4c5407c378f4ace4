// The library's event-tracing provider: numbered messages with typed arguments, one class of lines
// per enable flag, and nothing at all sent (or formatted) for a class whose flag is off.
#pragma once

#include <windows.h>

#include <cstddef>

inline constexpr ULONG TRACE_FLAG_TRANSLATE = 0x02;
inline constexpr ULONG TRACE_FLAG_ERROR = 0x04;
inline constexpr ULONG TRACE_FLAG_INFO = 0x08;
inline constexpr ULONG TRACE_FLAG_ENTER_LEAVE = 0x10;

// The scope of a traced function: the enter line on construction, the leave line on destruction.
// Neither changes the thread's last-error value.
class TraceHelper {
public:
    explicit TraceHelper(const wchar_t* functionName);
    virtual ~TraceHelper();

    TraceHelper(const TraceHelper&) = delete;
    TraceHelper& operator=(const TraceHelper&) = delete;

private:
    const wchar_t* m_functionName;
};

// Sends a text line: a negative code as an error line, any other code as an information line.
void TraceResult(HRESULT code, const wchar_t* line);

namespace yent::trace {

// Where a line comes from: the bare source file name, the line and the compiler's full function
// signature, from which the qualified function name is taken when a line is written.
struct SourceSite {
    const char* file;
    int line;
    const char* function;
};

consteval const char* BareFileName(const char* path)
{
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    return name;
}

// Whether the session that enabled the provider wants this class of lines.
bool On(ULONG flag);

// "[file(line):] function - step [Reason:reason]", sent with the step's result code.
void StepFailed(const SourceSite& site, const char* step, const char* reason, HRESULT code);
// "function - step", sent as information with code 0.
void StepPassed(const SourceSite& site, const char* step);
// "[function] text", sent with the given code (0 for a plain note).
void Note(const SourceSite& site, const wchar_t* text, HRESULT code);

// The translation line of the export results: the internal code after its unwrap, and the result.
void TraceTranslation(ULONG internalCode, ULONG returned);

// A printf-style information line of an object's life, sent under the given function name.
void ObjectLife(const wchar_t* functionName, const wchar_t* format, ...);

// The provider's life, driven by the library's entry routine: registration (with the boot-time
// global logger check) and the load line; the unload line and unregistration.
void Attach();
void Detach();

// The qualified function name out of a compiler signature such as
// "HRESULT CDeviceContext::WaitDevMutex(DWORD)": written into out (NUL-terminated, at most size - 1
// characters).
void QualifiedName(const char* signature, wchar_t* out, size_t size);

}  // namespace yent::trace

#define YENT_SOURCE_SITE \
    (::yent::trace::SourceSite{::yent::trace::BareFileName(__FILE__), __LINE__, __PRETTY_FUNCTION__})
