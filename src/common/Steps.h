// The one home of a step's check, the fold of its result, its failure line and its success line.
//
// Lower layers (transport, command layer, device core, software cryptography) use the KV_ forms,
// which fold a Windows error number keeping bit 29; the export frame and the object model use the
// SAR_ forms, which leave SAR_* codes as they are. Each form ends the enclosing function with the
// step's code on failure, after one failure line; a passed step writes an information line.
#pragma once

#include "common/ResultCodes.h"
#include "common/Trace.h"

#define YENT_STEP_FAIL_AT_(site, step, reason, code)                    \
    do {                                                                \
        const HRESULT yentFailedCode_ = (code);                         \
        ::yent::trace::StepFailed(site, step, reason, yentFailedCode_); \
        return yentFailedCode_;                                         \
    } while (0)

#define YENT_STEP_PASSED_AT_(site, step)                                               \
    do {                                                                               \
        if (::yent::trace::On(TRACE_FLAG_INFO)) ::yent::trace::StepPassed(site, step); \
    } while (0)

#define YENT_STEP_FAIL_(step, reason, code) YENT_STEP_FAIL_AT_(YENT_SOURCE_SITE, step, reason, code)
#define YENT_STEP_PASSED_(step) YENT_STEP_PASSED_AT_(YENT_SOURCE_SITE, step)

// The _AT forms are those of a body that several functions share and that writes its lines under
// the name of the function it serves: that function hands it its YENT_SOURCE_SITE.

// A required pointer: step "CHECK ptr", reason "!ptr".
#define KV_REQUIRE_AT(site, ptr, code)                                       \
    do {                                                                     \
        if (!(ptr)) YENT_STEP_FAIL_AT_(site, "CHECK " #ptr, "!" #ptr, code); \
        YENT_STEP_PASSED_AT_(site, "CHECK " #ptr);                           \
    } while (0)
#define KV_REQUIRE(ptr, code) KV_REQUIRE_AT(YENT_SOURCE_SITE, ptr, code)

// A condition that ends the function: the reason is the condition as written.
#define KV_FAIL_IF_AT(site, failCondition, step, code)                           \
    do {                                                                         \
        if (failCondition) YENT_STEP_FAIL_AT_(site, step, #failCondition, code); \
        YENT_STEP_PASSED_AT_(site, step);                                        \
    } while (0)
#define KV_FAIL_IF(failCondition, step, code) KV_FAIL_IF_AT(YENT_SOURCE_SITE, failCondition, step, code)

// A step returning a result code: the result after its fold, the success code and the reason.
#define YENT_RESULT_STEP_AT_(site, step, folded, okCode, reason)                  \
    do {                                                                          \
        const HRESULT hResult = (folded);                                         \
        if ((okCode) != hResult) YENT_STEP_FAIL_AT_(site, step, reason, hResult); \
        YENT_STEP_PASSED_AT_(site, step);                                         \
    } while (0)
#define KV_STEP_AT(site, step, expr) \
    YENT_RESULT_STEP_AT_(site, step, FoldLowerResult(expr), KV_ERR_OK, "KV_ERR_OK != hResult")
#define KV_STEP(step, expr) KV_STEP_AT(YENT_SOURCE_SITE, step, expr)

// A call of a shared body that has been handed this function's YENT_SOURCE_SITE and so writes
// the lines of its steps itself, under this function's name: its failure ends the function with
// its result and no second line.
#define YENT_SHARED_STEPS_(folded, okCode)       \
    do {                                         \
        const HRESULT hResult = (folded);        \
        if ((okCode) != hResult) return hResult; \
    } while (0)
#define KV_SHARED_STEPS(expr) YENT_SHARED_STEPS_(FoldLowerResult(expr), KV_ERR_OK)

// A platform call returning BOOL: FALSE ends the function with the last error in result form.
#define KV_WIN_CALL_AT(site, step, expr)                                           \
    do {                                                                           \
        if (!(expr)) YENT_STEP_FAIL_AT_(site, step, "!" #expr, LastErrorResult()); \
        YENT_STEP_PASSED_AT_(site, step);                                          \
    } while (0)
#define KV_WIN_CALL(step, expr) KV_WIN_CALL_AT(YENT_SOURCE_SITE, step, expr)

// Only the failure line, for paths that go on or clean up otherwise.
#define KV_TRACE_FAILURE_AT(site, step, reason, code) \
    ::yent::trace::StepFailed(site, step, reason, FoldLowerResult(code))
#define KV_TRACE_FAILURE(step, reason, code) KV_TRACE_FAILURE_AT(YENT_SOURCE_SITE, step, reason, code)

// A note of the "[function] text" form.
#define KV_TRACE_NOTE_AT(site, text, code) ::yent::trace::Note(site, text, code)
#define KV_TRACE_NOTE(text, code) KV_TRACE_NOTE_AT(YENT_SOURCE_SITE, text, code)

// Export and object-model forms.
#define SAR_REQUIRE_CODE(ptr, code) KV_REQUIRE(ptr, code)

#define SAR_REQUIRE(ptr) SAR_REQUIRE_CODE(ptr, SAR_INVALIDPARAMERR)
#define SAR_REQUIRE_AT(site, ptr) KV_REQUIRE_AT(site, ptr, SAR_INVALIDPARAMERR)

#define SAR_FAIL_IF(failCondition, step, code) KV_FAIL_IF(failCondition, step, code)
#define SAR_FAIL_IF_AT(site, failCondition, step, code) KV_FAIL_IF_AT(site, failCondition, step, code)

#define SAR_STEP_AT(site, step, expr) \
    YENT_RESULT_STEP_AT_(site, step, FoldExportResult(expr), SAR_OK, "SAR_OK != hResult")
#define SAR_STEP(step, expr) SAR_STEP_AT(YENT_SOURCE_SITE, step, expr)

#define SAR_SHARED_STEPS(expr) YENT_SHARED_STEPS_(FoldExportResult(expr), SAR_OK)
