// The step forms: each is a thin form over the functions of Trace.h that checks, writes the line
// and returns from the enclosing function with the step's code on failure.
//
// Lower layers (transport, command layer, device core, software cryptography) use the KV_ forms,
// which fold a Windows error number keeping bit 29; the export frame and the object model use the
// SAR_ forms, which leave SAR_* codes as they are. A failure line is written under the innermost
// operation scope of the thread (see yent::trace::Operation) with the file and line of the check;
// a passed step writes an information line.
#pragma once

#include "common/ResultCodes.h"
#include "common/Trace.h"

#define YENT_CHECK_(failed, step, reason, code)                                                   \
    do {                                                                                          \
        const HRESULT yentCheckCode_ = (code);                                                    \
        if (::yent::trace::CheckFailed(YENT_CHECK_PLACE, (failed), step, reason, yentCheckCode_)) \
            return yentCheckCode_;                                                                \
    } while (0)

// The information line of a passed step, for forms that check in more than one condition.
#define YENT_STEP_PASSED_(step)                            \
    do {                                                   \
        ::yent::trace::StepPassed(YENT_CHECK_PLACE, step); \
    } while (0)

// A required pointer: step "CHECK ptr", reason "!ptr".
#define KV_REQUIRE(ptr, code) YENT_CHECK_(!(ptr), "CHECK " #ptr, "!" #ptr, code)

// A condition that ends the function: the reason is the condition as written.
#define KV_FAIL_IF(failCondition, step, code) \
    YENT_CHECK_(static_cast<bool>(failCondition), step, #failCondition, code)

// A failure that needs no condition: the step, its reason in words and its code.
#define KV_FAIL(step, reason, code)                                                 \
    do {                                                                            \
        const HRESULT yentFailedCode_ = (code);                                     \
        ::yent::trace::StepFailed(YENT_CHECK_PLACE, step, reason, yentFailedCode_); \
        return yentFailedCode_;                                                     \
    } while (0)

// A step returning a result code: the result after its fold, the success code and the reason. A
// failure that a helper's check has written already in this operation gets no second line.
#define YENT_RESULT_STEP_(step, folded, okCode, reason)                                                    \
    do {                                                                                                   \
        const HRESULT hResult = ::yent::trace::StepResult(YENT_CHECK_PLACE, step, folded, okCode, reason); \
        if ((okCode) != hResult) return hResult;                                                           \
    } while (0)
#define KV_STEP(step, expr) YENT_RESULT_STEP_(step, FoldLowerResult(expr), KV_ERR_OK, "KV_ERR_OK != hResult")

// A platform call returning BOOL: FALSE ends the function with the last error in result form.
#define KV_WIN_CALL(step, expr)                                           \
    do {                                                                  \
        const bool yentCallFailed_ = !(expr);                             \
        if (yentCallFailed_) KV_FAIL(step, "!" #expr, LastErrorResult()); \
        YENT_STEP_PASSED_(step);                                          \
    } while (0)

// Only the failure line, for paths that go on or clean up otherwise.
#define KV_TRACE_FAILURE(step, reason, code) \
    ::yent::trace::StepFailed(YENT_CHECK_PLACE, step, reason, FoldLowerResult(code))

// A note of the "[operation] text" form.
#define KV_TRACE_NOTE(text, code) ::yent::trace::Note(YENT_CHECK_PLACE, text, code)

// Export and object-model forms.
#define SAR_REQUIRE_CODE(ptr, code) KV_REQUIRE(ptr, code)
#define SAR_REQUIRE(ptr) SAR_REQUIRE_CODE(ptr, SAR_INVALIDPARAMERR)
#define SAR_FAIL_IF(failCondition, step, code) KV_FAIL_IF(failCondition, step, code)
#define SAR_STEP(step, expr) YENT_RESULT_STEP_(step, FoldExportResult(expr), SAR_OK, "SAR_OK != hResult")
