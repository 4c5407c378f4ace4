// The one frame every export shares: the trace scope, the translation of the internal result,
// and the call of a handle object's operation under its token's mutex.
#pragma once

#include <new>

#include "common/Steps.h"
#include "skf.h"

namespace yent {

// Runs an export's body and returns its translated result. No exception leaves the body.
template <class Body>
ULONG TranslatedResult(Body&& body)
{
    HRESULT result = KV_ERR_OK;
    try {
        result = body();
    } catch (const std::bad_alloc&) {
        result = KV_ERR_NEW_OBJECT;
        trace::StepFailed(YENT_CHECK_PLACE, "export body", "std::bad_alloc thrown", result);
    } catch (...) {
        result = E_FAIL;
        trace::StepFailed(YENT_CHECK_PLACE, "export body", "exception thrown", result);
    }
    return ConvertResultToSAR(result);
}

// Runs an export's body inside its trace scope and returns the translated result; the leave
// line follows the translation. An export reads
//     return yent::ExportFrame(L"SKF_Name", [&]() -> HRESULT { checks; return SKF_LOCKED(...); });
template <class Body>
ULONG ExportFrame(const wchar_t* exportName, Body&& body)
{
    const TraceHelper scope(exportName);
    const trace::Operation operation(exportName);
    return TranslatedResult(body);
}

// Calls one operation while the calling thread owns the context's device mutex, releasing it
// whatever the operation returned; the wait and the operation are steps of the export, written at
// the place of the export's call.
template <class Context, class Operation>
HRESULT CallLocked(const trace::CheckPlace& place, Context& context, const char* step, Operation&& operation)
{
    const HRESULT wait = FoldExportResult(context.WaitDevMutex());
    if (wait != SAR_OK) {
        trace::StepFailed(place, "WaitDevMutex", "SAR_OK != hResult", wait);
        return wait;
    }
    HRESULT result = E_FAIL;
    try {
        result = FoldExportResult(operation());
    } catch (...) {
        context.ReleaseDevMutex();
        throw;
    }
    context.ReleaseDevMutex();
    return trace::StepResult(place, step, result, SAR_OK, "SAR_OK != hResult");
}

}  // namespace yent

// One operation of a handle object under its token's mutex.
#define SKF_LOCKED(context, step, call) \
    ::yent::CallLocked(YENT_CHECK_PLACE, context, step, [&]() -> HRESULT { return call; })

// The handle check, after the argument checks. The reason is written out, so that it reads
// "hDev == NULL" and not the compiler's spelling of NULL.
#define SKF_CHECK_HANDLE(handle, step) \
    YENT_CHECK_((handle) == NULL, step, #handle " == NULL", SAR_INVALIDHANDLEERR)
