// The library's event-tracing provider: numbered messages with typed arguments, one class of lines
// per enable flag, and nothing at all sent (or formatted) for a class whose flag is off.
#pragma once

#include <windows.h>

#include <cstddef>
#include <source_location>

inline constexpr ULONG TRACE_FLAG_TRANSLATE = 0x02;
inline constexpr ULONG TRACE_FLAG_ERROR = 0x04;
inline constexpr ULONG TRACE_FLAG_INFO = 0x08;
inline constexpr ULONG TRACE_FLAG_ENTER_LEAVE = 0x10;

namespace yent::trace {

// The scope of an operation, on the stack of the function that is it. While it is the innermost
// scope of its thread, every line of a check, in that function or in a helper it calls, is written
// under its name. It also remembers the failure line last written in it, until a later check or
// step in it passes or a nested operation opens: the step that receives that failure, travelling
// up from a helper, writes no second line for it.
class Operation {
public:
    // Named as the compiler writes the signature of the function that opens it.
    explicit Operation(const std::source_location& where = std::source_location::current());
    // Named as given (the exports and the dialogs name their scopes themselves).
    explicit Operation(const wchar_t* name);
    ~Operation();

    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

private:
    friend struct Current;
    const char* m_signature = nullptr;
    const wchar_t* m_name = nullptr;
    Operation* m_outer = nullptr;
    bool m_lineWritten = false;
    HRESULT m_lineCode = 0;
};

}  // namespace yent::trace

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

// Where a check stands: the bare source file name, the line and the compiler's full signature of
// the function it stands in, whose name a line takes when no operation scope is open.
struct CheckPlace {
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

// The lines below are written under the name of the innermost operation scope of the thread, or
// under the check's own function when none is open.

// "[file(line):] operation - step [Reason:reason]", sent with the step's result code; the
// innermost operation remembers that this failure has its line.
void StepFailed(const CheckPlace& place, const char* step, const char* reason, HRESULT code);
// "operation - step", sent as information with code 0; the innermost operation forgets the failure
// line it remembered, which the function went on from.
void StepPassed(const CheckPlace& place, const char* step);
// "[operation] text", sent with the given code (0 for a plain note).
void Note(const CheckPlace& place, const wchar_t* text, HRESULT code);

// Whether a step's failure has had its line already: a check in a helper that the step called
// wrote it in this same operation, for this code (as returned, or after either fold).
bool FailureHasLine(HRESULT code);

// A check: when it failed, its failure line; else its information line. Returns whether it failed.
bool CheckFailed(const CheckPlace& place, bool failed, const char* step, const char* reason, HRESULT code);
// The result of a step's call, returned as it is: unless it is okCode, the step's failure line
// when the failure has none yet; else the step's information line.
HRESULT StepResult(const CheckPlace& place, const char* step, HRESULT result, HRESULT okCode,
                   const char* reason);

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

#define YENT_CHECK_PLACE \
    (::yent::trace::CheckPlace{::yent::trace::BareFileName(__FILE__), __LINE__, __PRETTY_FUNCTION__})
