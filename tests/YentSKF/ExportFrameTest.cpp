// The export frame: argument checks before the handle, the mutex around the operation, the fold
// and translation of its result, and the order of the enter, translation and leave lines.
#include <gtest/gtest.h>

#include "YentSKF/ExportFrame.h"
#include "sim/bus/Bus.h"

namespace {

constexpr ULONG kEnterLeaveAndTranslation = TRACE_FLAG_ENTER_LEAVE | TRACE_FLAG_TRANSLATE;

struct FakeContext {
    HRESULT waitResult = KV_ERR_OK;
    int waits = 0;
    int releases = 0;
    bool owned = false;
    HRESULT WaitDevMutex()
    {
        ++waits;
        owned = waitResult == KV_ERR_OK;
        return waitResult;
    }
    HRESULT ReleaseDevMutex()
    {
        ++releases;
        owned = false;
        return KV_ERR_OK;
    }
};

struct FakeObject {
    FakeContext context;
    HRESULT operationResult = KV_ERR_OK;
    int calls = 0;
    bool ownedDuringCall = false;
    HRESULT Operate()
    {
        ++calls;
        ownedDuringCall = context.owned;
        return operationResult;
    }
};

// An export of the usual shape: a pointer argument, then the handle, then one locked operation.
int g_operateLine = 0;

ULONG SKF_Probe(HANDLE hObject, const char* szName)
{
    return yent::ExportFrame(L"SKF_Probe", [&]() -> HRESULT {
        SAR_REQUIRE(szName);
        SKF_CHECK_HANDLE(hObject, "CHECK_OBJ_PCTX");
        auto* object = static_cast<FakeObject*>(hObject);
        g_operateLine = __LINE__ + 1;
        return SKF_LOCKED(object->context, "Operate", object->Operate());
    });
}

// An export whose operation throws, as a failed allocation inside a standard container would.
ULONG SKF_Thrower(HANDLE hObject, bool badAlloc)
{
    return yent::ExportFrame(L"SKF_Thrower", [&]() -> HRESULT {
        SKF_CHECK_HANDLE(hObject, "CHECK_OBJ_PCTX");
        if (badAlloc) throw std::bad_alloc();
        throw 1;
    });
}

class ExportFrame : public ::testing::Test {
protected:
    void SetUp() override { yent::trace::Attach(); }
    void TearDown() override { yent::trace::Detach(); }

    yent::sim::Bus bus;
    FakeObject object;
};

TEST_F(ExportFrame, ChecksArgumentsBeforeTheHandleAndTakesNoLockForThem)
{
    EXPECT_EQ(SKF_Probe(nullptr, nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
    EXPECT_EQ(SKF_Probe(nullptr, "name"), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
    EXPECT_EQ(SKF_Probe(&object, nullptr), static_cast<ULONG>(SAR_INVALIDPARAMERR));
    EXPECT_EQ(object.context.waits, 0);
    EXPECT_EQ(object.calls, 0);
}

TEST_F(ExportFrame, RunsTheOperationUnderTheMutexAndTranslatesItsResult)
{
    struct Case {
        HRESULT operation;
        ULONG returned;
    };
    const Case cases[] = {
        {KV_ERR_OK, SAR_OK},
        {5, 5},                                  // a Windows error number: folded, then unfolded
        {SAR_PIN_INCORRECT, SAR_PIN_INCORRECT},  // a SAR_* code passes as it is
        {KV_ERR_PIN_INCORRECT | 3, SAR_PIN_INCORRECT},
        {KV_ERR_WAIT_PRESS_BUTTON, 0xAA00F321},
        {0x20000101, SAR_INVALIDPARAMERR},  // bit 29 does not survive the export fold
    };
    for (const auto& c : cases) {
        object = {};
        object.operationResult = c.operation;
        EXPECT_EQ(SKF_Probe(&object, "name"), c.returned) << std::hex << c.operation;
        EXPECT_EQ(object.calls, 1);
        EXPECT_TRUE(object.ownedDuringCall);
        EXPECT_EQ(object.context.waits, 1);
        EXPECT_EQ(object.context.releases, 1);
    }
}

TEST_F(ExportFrame, AFailedWaitEndsTheExportWithoutTheOperation)
{
    object.context.waitResult = static_cast<HRESULT>(SAR_TIMEOUTERR);
    EXPECT_EQ(SKF_Probe(&object, "name"), static_cast<ULONG>(SAR_TIMEOUTERR));
    EXPECT_EQ(object.calls, 0);
    EXPECT_EQ(object.context.releases, 0);
}

TEST_F(ExportFrame, TranslationLineComesBetweenEnterAndLeave)
{
    bus.Trace().Enable(kEnterLeaveAndTranslation, 4);
    object.operationResult = KV_ERR_DATA_LENGTH;
    EXPECT_EQ(SKF_Probe(&object, "name"), static_cast<ULONG>(SAR_INDATALENERR));
    const auto records = bus.Trace().Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].messageNumber, 10);
    EXPECT_EQ(records[0].WideArg(0), L"SKF_Probe");
    EXPECT_EQ(records[1].ULongArg(0), 0x104u);  // the code after its unwrap
    EXPECT_EQ(records[1].ULongArg(1), static_cast<ULONG>(SAR_INDATALENERR));
    EXPECT_EQ(records[2].messageNumber, 11);
    EXPECT_EQ(records[2].WideArg(0), L"SKF_Probe");
    for (const auto& r : records) EXPECT_EQ(r.messageFlags, 0x2Bu);
}

TEST_F(ExportFrame, FailureLineNamesTheExportTheStepAndTheReason)
{
    bus.Trace().Enable(TRACE_FLAG_ERROR, 4);
    object.operationResult = 5;
    SKF_Probe(&object, "name");
    const auto records = bus.Trace().Records();
    ASSERT_EQ(records.size(), 1u);
    const std::wstring line = records[0].WideArg(0);
    const std::wstring site = L"[ExportFrameTest.cpp(" + std::to_wstring(g_operateLine) + L"):]";
    EXPECT_EQ(line.substr(0, site.size()), site);
    EXPECT_NE(line.find(L":] SKF_Probe - Operate [Reason:SAR_OK != hResult]"), std::wstring::npos) << line;
    EXPECT_EQ(records[0].ULongArg(1), 0x80070005u);
}

TEST_F(ExportFrame, InformationLinesForEachPassedCheckAndTheOperation)
{
    bus.Trace().Enable(TRACE_FLAG_INFO, 4);
    SKF_Probe(&object, "name");
    std::vector<std::wstring> lines;
    for (const auto& r : bus.Trace().Records()) lines.push_back(r.WideArg(0));
    EXPECT_EQ(lines, (std::vector<std::wstring>{L"SKF_Probe - CHECK szName", L"SKF_Probe - CHECK_OBJ_PCTX",
                                                L"SKF_Probe - Operate"}));
}

TEST_F(ExportFrame, AnExceptionBecomesAResultCodeWithAFailureLine)
{
    bus.Trace().Enable(TRACE_FLAG_ERROR, 4);
    EXPECT_EQ(SKF_Thrower(&object, true), static_cast<ULONG>(SAR_MEMORYERR));
    EXPECT_EQ(SKF_Thrower(&object, false), static_cast<ULONG>(SAR_FAIL));
    const auto records = bus.Trace().Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[0].WideArg(0).find(L"SKF_Thrower - export body [Reason:std::bad_alloc thrown]"),
              std::wstring::npos)
        << records[0].WideArg(0);
    EXPECT_NE(records[1].WideArg(0).find(L"SKF_Thrower - export body [Reason:exception thrown]"),
              std::wstring::npos)
        << records[1].WideArg(0);
}

}  // namespace
