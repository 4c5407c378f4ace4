#include "common/Trace.h"

#include "common/ResultCodes.h"

#include <evntrace.h>
#include <wmistr.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <initializer_list>

namespace {

// {5C8F2A58-369A-44F0-9235-C05ECB1DD73E}: the one control GUID of the library.
constexpr GUID kControlGuid = {0x5c8f2a58, 0x369a, 0x44f0, {0x92, 0x35, 0xc0, 0x5e, 0xcb, 0x1d, 0xd7, 0x3e}};
constexpr wchar_t kControlGuidText[] = L"5c8f2a58-369a-44f0-9235-c05ecb1dd73e";

// Message GUIDs of the sources that send messages, with their message numbers.
constexpr GUID kTraceHeaderGuid = {
    0x516bca62, 0xc397, 0x41bd, {0xa0, 0xb6, 0xf9, 0xba, 0x8f, 0x5e, 0x8c, 0x5b}};
constexpr USHORT kMsgEnter = 10;
constexpr USHORT kMsgLeave = 11;
constexpr USHORT kMsgError = 13;
constexpr USHORT kMsgInfo = 14;
constexpr GUID kInterfaceGuid = {
    0x0e910cd7, 0x74d8, 0x46d8, {0xa5, 0xf0, 0x48, 0x86, 0x89, 0xa6, 0x9f, 0x4a}};
constexpr USHORT kMsgTranslation = 10;
constexpr GUID kEntryGuid = {0xd8f41609, 0xf749, 0x4d20, {0x8c, 0x42, 0x45, 0xa5, 0x72, 0x42, 0x22, 0x7b}};
constexpr USHORT kMsgLoad = 10;
constexpr USHORT kMsgUnload = 11;
constexpr GUID kDeviceContextGuid = {
    0x3ca35129, 0x1bb2, 0x42b2, {0xae, 0xc2, 0xc3, 0x1e, 0xa8, 0xc4, 0x52, 0x32}};
constexpr USHORT kMsgObjectLife = 10;

// Sequence number, message GUID, time stamp and system information.
constexpr ULONG kMessageFlags =
    TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID | TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_SYSTEMINFO;

constexpr size_t kLineChars = 512;
constexpr size_t kNameChars = 256;

using TraceMessageFn = ULONG(__cdecl*)(TRACEHANDLE, ULONG, LPCGUID, USHORT, ...);

// What GetTraceLoggerHandle answers for a buffer that names no session.
constexpr TRACEHANDLE kInvalidSession = ~TRACEHANDLE{0};

// The control state. Written only by Attach/Detach and the enable callback; read without a lock.
struct ControlState {
    std::atomic<bool> present{false};
    std::atomic<uint64_t> session{0};
    std::atomic<ULONG> flags{0};
    std::atomic<UCHAR> level{0};
    TRACEHANDLE registration = 0;
    TraceMessageFn traceMessage = nullptr;
};

ControlState g_control;

struct Arg {
    const void* data;
    size_t size;
};

const wchar_t* Printable(const wchar_t* text)
{
    if (text == nullptr) return L"NULL";
    if (*text == L'\0') return L"<NULL>";
    return text;
}

Arg Text(const wchar_t* text)
{
    const wchar_t* shown = Printable(text);
    return {shown, (wcslen(shown) + 1) * sizeof(wchar_t)};
}

// Sends one message with up to two arguments, keeping the thread's last-error value.
void Send(const GUID& guid, USHORT number, std::initializer_list<Arg> args)
{
    const DWORD lastError = GetLastError();
    const TRACEHANDLE session = g_control.session.load(std::memory_order_relaxed);
    const Arg* a = args.begin();
    if (TraceMessageFn send = g_control.traceMessage; send != nullptr) {
        // The argument pairs end with a pair of a NULL pointer and a size of 0.
        constexpr void* kEnd = nullptr;
        constexpr size_t kEndSize = 0;
        switch (args.size()) {
            case 0:
                send(session, kMessageFlags, &guid, number, kEnd, kEndSize);
                break;
            case 1:
                send(session, kMessageFlags, &guid, number, a[0].data, a[0].size, kEnd, kEndSize);
                break;
            default:
                send(session, kMessageFlags, &guid, number, a[0].data, a[0].size, a[1].data, a[1].size, kEnd,
                     kEndSize);
                break;
        }
    } else {
        // Without the message service the same arguments go out as a plain event.
        struct {
            EVENT_TRACE_HEADER header;
            MOF_FIELD fields[2];
        } event{};
        const size_t count = args.size() < 2 ? args.size() : 2;
        event.header.Size = static_cast<USHORT>(sizeof(EVENT_TRACE_HEADER) + count * sizeof(MOF_FIELD));
        event.header.Flags = WNODE_FLAG_TRACED_GUID | WNODE_FLAG_USE_MOF_PTR;
        event.header.Guid = guid;
        event.header.Class.Type = static_cast<UCHAR>(number);
        for (size_t i = 0; i < count; ++i) {
            event.fields[i].DataPtr = reinterpret_cast<uintptr_t>(a[i].data);
            event.fields[i].Length = static_cast<ULONG>(a[i].size);
        }
        TraceEvent(session, &event.header);
    }
    SetLastError(lastError);
}

// A text line in a fixed buffer of 512 characters; appending never writes past it.
class Line {
public:
    Line& operator<<(const char* text)
    {
        for (; text != nullptr && *text != '\0' && m_length + 1 < kLineChars; ++text) {
            m_text[m_length++] = static_cast<unsigned char>(*text);
        }
        return *this;
    }
    Line& operator<<(const wchar_t* text)
    {
        for (; text != nullptr && *text != L'\0' && m_length + 1 < kLineChars; ++text)
            m_text[m_length++] = *text;
        return *this;
    }
    Line& operator<<(int number)
    {
        char digits[16];
        snprintf(digits, sizeof digits, "%d", number);
        return *this << digits;
    }
    const wchar_t* Text() const { return m_text; }

private:
    wchar_t m_text[kLineChars] = {};
    size_t m_length = 0;
};

void ClearSession()
{
    g_control.session.store(0);
    g_control.flags.store(0);
    g_control.level.store(0);
}

ULONG WINAPI ControlCallback(WMIDPREQUESTCODE request, PVOID, ULONG*, PVOID buffer)
{
    switch (request) {
        case WMI_ENABLE_EVENTS: {
            const TRACEHANDLE session = GetTraceLoggerHandle(buffer);
            if (session == kInvalidSession) return GetLastError();
            g_control.flags.store(GetTraceEnableFlags(session));
            g_control.level.store(GetTraceEnableLevel(session));
            g_control.session.store(session);
            break;
        }
        case WMI_DISABLE_EVENTS:
            ClearSession();
            break;
        default:
            break;
    }
    return ERROR_SUCCESS;
}

// An open registry key that closes itself.
class RegKey {
public:
    RegKey(HKEY parent, const wchar_t* path)
    {
        if (RegOpenKeyExW(parent, path, 0, KEY_READ, &m_key) != ERROR_SUCCESS) m_key = nullptr;
    }
    ~RegKey()
    {
        if (m_key != nullptr) RegCloseKey(m_key);
    }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    explicit operator bool() const { return m_key != nullptr; }
    HKEY Get() const { return m_key; }

    bool ReadDword(const wchar_t* name, DWORD& value) const
    {
        DWORD type = 0;
        DWORD size = sizeof value;
        return m_key != nullptr &&
               RegQueryValueExW(m_key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
                   ERROR_SUCCESS &&
               type == REG_DWORD && size == sizeof value;
    }

private:
    HKEY m_key = nullptr;
};

// A boot-time global logger configured for this provider is adopted as the enabling session.
void AdoptGlobalLogger()
{
    const RegKey logger(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Wmi\\GlobalLogger");
    DWORD start = 0;
    if (!logger.ReadDword(L"Start", start) || start == 0) return;
    const RegKey provider(logger.Get(), kControlGuidText);
    DWORD flags = 0;
    DWORD level = 0;
    if (!provider.ReadDword(L"Flags", flags) || !provider.ReadDword(L"Level", level)) return;
    if (start != 1) return;

    constexpr size_t kNameBytes = 1024;
    struct {
        EVENT_TRACE_PROPERTIES properties;
        wchar_t loggerName[kNameBytes / sizeof(wchar_t)];
        wchar_t logFileName[kNameBytes / sizeof(wchar_t)];
    } query{};
    query.properties.Wnode.BufferSize = sizeof query;
    query.properties.LoggerNameOffset = offsetof(decltype(query), loggerName);
    query.properties.LogFileNameOffset = offsetof(decltype(query), logFileName);
    if (ControlTraceW(0, L"GlobalLogger", &query.properties, EVENT_TRACE_CONTROL_QUERY) != ERROR_SUCCESS)
        return;

    g_control.flags.store(flags & 0x7FFFFFFF);
    g_control.level.store(static_cast<UCHAR>(level & 0xFF));
    g_control.session.store(query.properties.Wnode.HistoricalContext);
}

}  // namespace

namespace yent::trace {

// The thread's innermost operation scope. A line written with none open is written under its
// check's own function and marks nothing: each function then stands for itself, as its own caller
// writes its own line.
struct Current {
    static thread_local Operation* innermost;

    static void Mark(HRESULT code)
    {
        if (Operation* operation = innermost) {
            operation->m_lineWritten = true;
            operation->m_lineCode = code;
        }
    }
    static void Clear()
    {
        if (Operation* operation = innermost) operation->m_lineWritten = false;
    }
    static bool Marked(HRESULT code)
    {
        const Operation* operation = innermost;
        if (operation == nullptr || !operation->m_lineWritten) return false;
        const HRESULT marked = operation->m_lineCode;
        return marked == code || FoldLowerResult(marked) == code || FoldExportResult(marked) == code;
    }
    // The name a line is written under: the innermost operation's, else the check's function.
    static void Name(const CheckPlace& place, wchar_t* out, size_t size)
    {
        const Operation* operation = innermost;
        if (operation != nullptr && operation->m_name != nullptr) {
            size_t n = 0;
            for (const wchar_t* p = operation->m_name; *p != L'\0' && n + 1 < size; ++p) out[n++] = *p;
            out[n] = L'\0';
            return;
        }
        QualifiedName(operation != nullptr ? operation->m_signature : place.function, out, size);
    }
};

// The name of the operation a line is written under, in a buffer on the caller's stack.
class OperationName {
public:
    explicit OperationName(const CheckPlace& place) { Current::Name(place, m_text, kNameChars); }
    const wchar_t* Text() const { return m_text; }

private:
    wchar_t m_text[kNameChars] = {};
};

thread_local Operation* Current::innermost = nullptr;

// A failure line written in the outer operation before this one opened is not for what this one
// returns.
Operation::Operation(const std::source_location& where)
    : m_signature(where.function_name()), m_outer(Current::innermost)
{
    if (m_outer != nullptr) m_outer->m_lineWritten = false;
    Current::innermost = this;
}

Operation::Operation(const wchar_t* name) : m_name(name), m_outer(Current::innermost)
{
    if (m_outer != nullptr) m_outer->m_lineWritten = false;
    Current::innermost = this;
}

Operation::~Operation() { Current::innermost = m_outer; }

}  // namespace yent::trace

TraceHelper::TraceHelper(const wchar_t* functionName) : m_functionName(functionName)
{
    if (yent::trace::On(TRACE_FLAG_ENTER_LEAVE)) Send(kTraceHeaderGuid, kMsgEnter, {Text(m_functionName)});
}

TraceHelper::~TraceHelper()
{
    if (yent::trace::On(TRACE_FLAG_ENTER_LEAVE)) Send(kTraceHeaderGuid, kMsgLeave, {Text(m_functionName)});
}

void TraceResult(HRESULT code, const wchar_t* line)
{
    const bool failure = code < 0;
    if (!yent::trace::On(failure ? TRACE_FLAG_ERROR : TRACE_FLAG_INFO)) return;
    const ULONG value = static_cast<ULONG>(code);
    Send(kTraceHeaderGuid, failure ? kMsgError : kMsgInfo, {Text(line), {&value, sizeof value}});
}

namespace yent::trace {

bool On(ULONG flag)
{
    return g_control.present.load(std::memory_order_relaxed) &&
           (g_control.flags.load(std::memory_order_relaxed) & flag) != 0 &&
           g_control.session.load(std::memory_order_relaxed) != 0;
}

void StepFailed(const CheckPlace& place, const char* step, const char* reason, HRESULT code)
{
    if (!On(TRACE_FLAG_ERROR | TRACE_FLAG_INFO)) return;
    Current::Mark(code);
    if (!On(code < 0 ? TRACE_FLAG_ERROR : TRACE_FLAG_INFO)) return;
    Line line;
    line << "[" << place.file << "(" << place.line << "):] " << OperationName(place).Text() << " - " << step
         << " [Reason:" << reason << "]";
    TraceResult(code, line.Text());
}

void StepPassed(const CheckPlace& place, const char* step)
{
    if (!On(TRACE_FLAG_ERROR | TRACE_FLAG_INFO)) return;
    Current::Clear();
    if (!On(TRACE_FLAG_INFO)) return;
    Line line;
    line << OperationName(place).Text() << " - " << step;
    TraceResult(0, line.Text());
}

void Note(const CheckPlace& place, const wchar_t* text, HRESULT code)
{
    if (!On(code < 0 ? TRACE_FLAG_ERROR : TRACE_FLAG_INFO)) return;
    Line line;
    line << "[" << OperationName(place).Text() << "] " << text;
    TraceResult(code, line.Text());
}

bool FailureHasLine(HRESULT code) { return On(TRACE_FLAG_ERROR | TRACE_FLAG_INFO) && Current::Marked(code); }

bool CheckFailed(const CheckPlace& place, bool failed, const char* step, const char* reason, HRESULT code)
{
    if (failed) {
        StepFailed(place, step, reason, code);
    } else {
        StepPassed(place, step);
    }
    return failed;
}

HRESULT StepResult(const CheckPlace& place, const char* step, HRESULT result, HRESULT okCode,
                   const char* reason)
{
    if (result != okCode) {
        if (!FailureHasLine(result)) StepFailed(place, step, reason, result);
    } else {
        StepPassed(place, step);
    }
    return result;
}

void TraceTranslation(ULONG internalCode, ULONG returned)
{
    if (!On(TRACE_FLAG_TRANSLATE)) return;
    Send(kInterfaceGuid, kMsgTranslation,
         {{&internalCode, sizeof internalCode}, {&returned, sizeof returned}});
}

void ObjectLife(const wchar_t* functionName, const wchar_t* format, ...)
{
    if (!On(TRACE_FLAG_INFO)) return;
    wchar_t text[kLineChars] = {};
    va_list args;
    va_start(args, format);
    _vsnwprintf(text, kLineChars - 1, format, args);
    va_end(args);
    Send(kDeviceContextGuid, kMsgObjectLife, {Text(text), Text(functionName)});
}

void Attach()
{
    HMODULE services = GetModuleHandleW(L"advapi32.dll");
    FARPROC traceMessage = services != nullptr ? GetProcAddress(services, "TraceMessage") : nullptr;
    // The exported routine is variadic; FARPROC only stands for "some function".
    g_control.traceMessage = reinterpret_cast<TraceMessageFn>(reinterpret_cast<void*>(traceMessage));
    ClearSession();
    g_control.present.store(true);

    TRACE_GUID_REGISTRATION guidRegistration = {&kControlGuid, nullptr};
    TRACEHANDLE registration = 0;
    if (RegisterTraceGuidsW(ControlCallback, nullptr, &kControlGuid, 1, &guidRegistration, nullptr, nullptr,
                            &registration) == ERROR_SUCCESS) {
        g_control.registration = registration;
    }
    if (g_control.session.load() == 0) AdoptGlobalLogger();
    if (On(TRACE_FLAG_INFO)) Send(kEntryGuid, kMsgLoad, {});
}

void Detach()
{
    if (On(TRACE_FLAG_INFO)) Send(kEntryGuid, kMsgUnload, {});
    if (g_control.registration != 0) UnregisterTraceGuids(g_control.registration);
    g_control.registration = 0;
    g_control.present.store(false);
    ClearSession();
}

void QualifiedName(const char* signature, wchar_t* out, size_t size)
{
    if (size == 0) return;
    out[0] = L'\0';
    if (signature == nullptr) return;
    // The parameter list is the first '(' outside template arguments.
    const char* open = nullptr;
    int depth = 0;
    for (const char* p = signature; *p != '\0' && open == nullptr; ++p) {
        if (*p == '<') ++depth;
        if (*p == '>') --depth;
        if (*p == '(' && depth == 0) open = p;
    }
    if (open == nullptr) {
        for (open = signature; *open != '\0'; ++open) {}
    }
    // The name starts after the last blank before it that is outside template arguments.
    const char* begin = open;
    depth = 0;
    while (begin > signature) {
        const char c = begin[-1];
        if (c == '>') ++depth;
        if (c == '<') --depth;
        if (c == ' ' && depth == 0) break;
        --begin;
    }
    // A function of an unnamed namespace is written in the source without a namespace name.
    constexpr char kAnonymous[] = "{anonymous}::";
    constexpr size_t kAnonymousLength = sizeof kAnonymous - 1;
    size_t n = 0;
    for (const char* p = begin; p < open && n + 1 < size;) {
        if (static_cast<size_t>(open - p) > kAnonymousLength &&
            strncmp(p, kAnonymous, kAnonymousLength) == 0) {
            p += kAnonymousLength;
            continue;
        }
        out[n++] = static_cast<unsigned char>(*p++);
    }
    out[n] = L'\0';
}

}  // namespace yent::trace
