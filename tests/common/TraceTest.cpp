// The trace provider as a trace session sees it: one class of lines per flag, the texts of the
// lines, the global logger, and a thread's last-error value left as it was.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/Steps.h"
#include "sim/bus/Bus.h"
#include "skf.h"

namespace {

// Message numbers as the records carry them. A translation line also has number 10, so the number
// alone does not tell the kind of line.
constexpr USHORT kEnter = 10;
constexpr USHORT kLeave = 11;
constexpr USHORT kError = 13;
constexpr USHORT kInfo = 14;

// Windows error number 5 with bit 29 set; KV_STEP folds it to 0xA0070005, which is negative and so
// belongs to the error class.
HRESULT FailingStep() { return 0x20000005; }

// Set by CProbe_Run as it runs, so that the tests can build the expected "[file(line):]" text
// without a written number. g_stepLine is set only when the name check passes.
int g_requireLine = 0;
int g_stepLine = 0;

// A lower-layer operation: one check, one step that fails with a Windows error number.
HRESULT CProbe_Run(const char* szName)
{
    // The + 1 points at the macro on the very next line, so nothing may come between the two; the
    // same holds for every such pair below.
    g_requireLine = __LINE__ + 1;
    KV_REQUIRE(szName, KV_ERR_NULL_PARAM);
    g_stepLine = __LINE__ + 1;
    KV_STEP("FailingStep", FailingStep());
    return KV_ERR_OK;
}

// Attaches the provider before each test and detaches it afterwards. The bus is a member, so it
// exists before SetUp and outlives TearDown, and each test gets a bus of its own.
class Trace : public ::testing::Test {
protected:
    void SetUp() override { yent::trace::Attach(); }
    void TearDown() override { yent::trace::Detach(); }

    // Argument 0 of each record as text. Not for translation lines, whose argument 0 is a number.
    std::vector<std::wstring> Lines() const
    {
        std::vector<std::wstring> lines;
        for (const auto& r : bus.Trace().Records()) lines.push_back(r.WideArg(0));
        return lines;
    }

    yent::sim::Bus bus;
};

// Memory that faults when read: a line formatted from it would crash the test.
const char* Unreadable()
{
    // Static, so all calls share one page that stays until the process ends. Passing the pointer
    // on does no harm; only a read through it faults.
    static void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
    return static_cast<const char*>(page);
}

TEST_F(Trace, NothingIsSentOrFormattedWithoutASession)
{
    // A value that nothing below sets on purpose, so any call that disturbs the last error shows
    // up at the end.
    SetLastError(4321);
    {
        const TraceHelper scope(L"CProbe::Scope");
        yent::trace::StepFailed({Unreadable(), 1, Unreadable()}, Unreadable(), Unreadable(), E_FAIL);
        yent::trace::StepPassed({Unreadable(), 1, Unreadable()}, Unreadable());
        // The result does not depend on tracing: the step's code is folded even when no line is
        // sent.
        EXPECT_EQ(CProbe_Run("x"), static_cast<HRESULT>(0xA0070005));
    }
    EXPECT_EQ(GetLastError(), 4321u);
    EXPECT_TRUE(bus.Trace().Records().empty());
}

TEST_F(Trace, ErrorFlagCarriesOnlyFailuresWithNegativeCodes)
{
    bus.Trace().Enable(TRACE_FLAG_ERROR, 4);
    // With the information flag off, the formatting of lines of that class must not run either.
    yent::trace::StepPassed({Unreadable(), 1, Unreadable()}, Unreadable());
    EXPECT_EQ(CProbe_Run(nullptr), KV_ERR_NULL_PARAM);
    EXPECT_EQ(CProbe_Run("x"), static_cast<HRESULT>(0xA0070005));
    // As an HRESULT 0x0A000024 is positive, so although it stands for a failure it goes to the
    // information class. That leaves two records here, not three.
    TraceResult(static_cast<HRESULT>(0x0A000024), L"a step that failed with a SAR code");
    const auto records = bus.Trace().Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].messageNumber, kError);
    // The expected text can be built only after the calls above, which store the line numbers. The
    // file stands in it without its directory.
    EXPECT_EQ(records[0].WideArg(0), L"[TraceTest.cpp(" + std::to_wstring(g_requireLine) +
                                         L"):] CProbe_Run - CHECK szName [Reason:!szName]");
    EXPECT_EQ(records[0].ULongArg(1), static_cast<ULONG>(KV_ERR_NULL_PARAM));
    EXPECT_EQ(records[1].WideArg(0), L"[TraceTest.cpp(" + std::to_wstring(g_stepLine) +
                                         L"):] CProbe_Run - FailingStep [Reason:KV_ERR_OK != hResult]");
    EXPECT_EQ(records[1].ULongArg(1), 0xA0070005u);  // folded, bit 29 kept
    for (const auto& r : records) EXPECT_EQ(r.messageFlags, 0x2Bu);
}

TEST_F(Trace, InformationFlagCarriesPassedStepsNotesAndNonNegativeFailures)
{
    bus.Trace().Enable(TRACE_FLAG_INFO, 4);
    // Leaves one line, for the check that passed; the failure of FailingStep has a negative code
    // and belongs to the error class, which is off.
    CProbe_Run("x");
    KV_TRACE_NOTE(L"a plain note", 0);
    TraceResult(static_cast<HRESULT>(0x0A000024), L"a step that failed with a SAR code");
    const auto records = bus.Trace().Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].messageNumber, kInfo);
    EXPECT_EQ(records[0].WideArg(0), L"CProbe_Run - CHECK szName");
    EXPECT_EQ(records[0].ULongArg(1), 0u);
    // The class name in brackets is the one GoogleTest builds from the suite and test names, so
    // renaming this test changes the expected text.
    EXPECT_EQ(records[1].WideArg(0),
              L"[Trace_InformationFlagCarriesPassedStepsNotesAndNonNegativeFailures_Test::"
              L"TestBody] a plain note");
    EXPECT_EQ(records[2].ULongArg(1), 0x0A000024u);
}

TEST_F(Trace, EnterAndLeaveKeepTheLastErrorEvenWhenSendingChangesIt)
{
    bus.Trace().Enable(TRACE_FLAG_ENTER_LEAVE, 4);
    // Sending now fails and sets a last error of its own. The 777 can survive only if the scope
    // puts the value back after sending, both on entering and on leaving.
    bus.FailCall(yent::sim::Api::TraceMessage, ERROR_NOT_ENOUGH_MEMORY,
                 {.times = 0, .lastError = ERROR_NOT_ENOUGH_MEMORY});
    SetLastError(777);
    {
        const TraceHelper scope(L"CProbe::Scope");
        EXPECT_EQ(GetLastError(), 777u);
        CProbe_Run(nullptr);  // its failure line is not of this class
    }
    EXPECT_EQ(GetLastError(), 777u);
    // The fault must go before the next scopes open, or their lines would be lost as well.
    bus.ClearFaults();
    bus.Trace().ClearRecords();
    {
        // A null name and an empty one give different texts, NULL and <NULL>. Locals are destroyed
        // in reverse order, so the leave line of the empty name comes first.
        const TraceHelper named(nullptr);
        const TraceHelper empty(L"");
    }
    // The failed sends are lost; the later scopes' lines arrive, enter before leave.
    const auto records = bus.Trace().Records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].messageNumber, kEnter);
    EXPECT_EQ(records[0].WideArg(0), L"NULL");
    EXPECT_EQ(records[1].WideArg(0), L"<NULL>");
    EXPECT_EQ(records[2].messageNumber, kLeave);
    EXPECT_EQ(records[2].WideArg(0), L"<NULL>");
    EXPECT_EQ(records[3].WideArg(0), L"NULL");
}

TEST_F(Trace, LinesStopAt511Characters)
{
    bus.Trace().Enable(TRACE_FLAG_ERROR, 4);
    // The step alone is far longer than a line may be. The line must arrive cut to 511 characters,
    // not be dropped.
    const std::string step(2000, 's');
    yent::trace::StepFailed(YENT_CHECK_PLACE, step.c_str(), "reason", E_FAIL);
    const auto records = bus.Trace().Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].WideArg(0).size(), 511u);
}

TEST_F(Trace, ATranslationLineOnlyWhenTheValueChanges)
{
    bus.Trace().Enable(TRACE_FLAG_TRANSLATE, 4);
    // Unchanged after the unwrap, also where the unwrap changed the value: no line.
    for (const uint32_t unchanged : {0x0u, 0x0A000024u, 0x8007000Eu, 0x80070022u, 0xAA001234u}) {
        // 0x8007000E is unwrapped to 0x0E and returned as 0x0E; these two are compared, not the
        // argument and the result.
        ConvertResultToSAR(static_cast<HRESULT>(unchanged));
    }
    EXPECT_TRUE(bus.Trace().Records().empty());

    // A line carries the unwrapped value first and the returned one second. Only the 0x8007 codes
    // are unwrapped here: 0x80070057 is logged as 0x57, 0x800063C2 as itself. 0x80070000 unwraps
    // to 0 but is returned as SAR_FAIL, so it gets a line too.
    const struct {
        uint32_t internal;
        uint32_t unwrapped;
        uint32_t returned;
    } cases[] = {
        {0x80070057, 0x57, SAR_INVALIDPARAMERR},
        {0x800063C2, 0x800063C2, SAR_PIN_INCORRECT},
        {0x8000F321, 0x8000F321, 0xAA00F321},
        {0x80070000, 0, SAR_FAIL},
    };
    for (const auto& c : cases) {
        ConvertResultToSAR(static_cast<HRESULT>(c.internal));
    }
    const auto records = bus.Trace().Records();
    // Asserted because the loop uses the record's index to pick the case.
    ASSERT_EQ(records.size(), std::size(cases));
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].messageNumber, 10) << i;
        EXPECT_EQ(records[i].messageFlags, 0x2Bu) << i;
        EXPECT_EQ(records[i].ULongArg(0), cases[i].unwrapped) << i;
        EXPECT_EQ(records[i].ULongArg(1), cases[i].returned) << i;
    }

    // Every class but this one: the translation sends nothing.
    bus.Trace().ClearRecords();
    // The session is ended first, so that the new one starts without the translation flag.
    bus.Trace().Disable();
    bus.Trace().Enable(TRACE_FLAG_ERROR | TRACE_FLAG_INFO | TRACE_FLAG_ENTER_LEAVE, 4);
    ConvertResultToSAR(static_cast<HRESULT>(0x80070057));
    EXPECT_TRUE(bus.Trace().Records().empty());
}

TEST_F(Trace, DisablingTheSessionStopsTheLines)
{
    bus.Trace().Enable(TRACE_FLAG_ERROR | TRACE_FLAG_INFO, 4);
    bus.Trace().Disable();
    // The null name fails the first check, which would send an error line if the session were
    // still on.
    CProbe_Run(nullptr);
    EXPECT_TRUE(bus.Trace().Records().empty());
}

// The operation scopes: a helper's check writes its one line under the innermost operation of its
// thread, and the step that called the helper writes none; a nested operation's failure gets the
// outer operation's line for its step as well.
int g_helperLine = 0;
// Each of these belongs to one path of Probe_Outer and stays 0 until that path has run.
int g_outerNestedLine = 0;
int g_outerToleratedLine = 0;
int g_outerSilentLine = 0;
int g_outerThreadLine = 0;

// Opens no operation, so its line goes under the one open on the calling thread, or under its own
// name when there is none.
HRESULT Probe_Helper(bool fail)
{
    g_helperLine = __LINE__ + 1;
    KV_FAIL_IF(fail, "CHECK helper", E_INVALIDARG);
    return KV_ERR_OK;
}

// Has an operation of its own, so the helper's line names Probe_Inner. The step here adds nothing,
// since that line already accounts for the failure within this operation.
HRESULT Probe_Inner()
{
    const yent::trace::Operation operation;
    KV_STEP("Probe_Helper", Probe_Helper(true));
    return KV_ERR_OK;
}

// Fails without writing a line, so the step that calls it must write one. The code is the same as
// the helper's, so a match by code alone would confuse the two.
HRESULT Probe_Silent() { return E_INVALIDARG; }

enum class Path { Helper, Nested, ToleratedThenNested, ToleratedThenSilent, OtherThread };

// Every path ends in a step that fails with E_INVALIDARG, and KV_STEP returns from the function
// there. The paths differ in who has already written a line, and under which operation.
HRESULT Probe_Outer(Path path)
{
    const yent::trace::Operation operation;
    switch (path) {
        case Path::Helper:
            KV_STEP("Probe_Helper", Probe_Helper(true));
            break;
        case Path::Nested:
            g_outerNestedLine = __LINE__ + 1;
            KV_STEP("Probe_Inner", Probe_Inner());
            break;
        case Path::ToleratedThenNested:
            // The failure is noted and the operation goes on, but the helper's line already stands
            // under Probe_Outer. The nested failure that follows has the same code and must still
            // get its outer line.
            if (Probe_Helper(true) != KV_ERR_OK) KV_TRACE_NOTE(L"gone on from", 0);
            g_outerToleratedLine = __LINE__ + 1;
            KV_STEP("Probe_Inner", Probe_Inner());
            break;
        case Path::ToleratedThenSilent:
            if (Probe_Helper(true) != KV_ERR_OK) KV_TRACE_NOTE(L"gone on from", 0);
            // The address of a local is not null, so this check passes. It comes between the
            // tolerated failure and the silent step, which must not be taken for the same failure.
            KV_REQUIRE(&operation, E_POINTER);
            g_outerSilentLine = __LINE__ + 1;
            KV_STEP("Probe_Silent", Probe_Silent());
            break;
        case Path::OtherThread: {
            HRESULT there = KV_ERR_OK;
            // Joined before the result is read, so the two threads never touch it at once. The
            // operation open here belongs to this thread and is not seen by the other.
            std::thread([&] { there = Probe_Helper(true); }).join();
            g_outerThreadLine = __LINE__ + 1;
            KV_STEP("Probe_Helper there", there);
            break;
        }
    }
    return KV_ERR_OK;
}

TEST_F(Trace, AFailureHasOneLineUnderTheInnermostOperationWithTheChecksPlace)
{
    // Each path once untraced, so that the lines of its checks are known.
    for (const Path path : {Path::Helper, Path::Nested, Path::ToleratedThenNested, Path::ToleratedThenSilent,
                            Path::OtherThread}) {
        Probe_Outer(path);
    }
    bus.Trace().Enable(TRACE_FLAG_ERROR, 4);
    // Runs one path on a cleared trace and returns its lines cut before the reason, leaving
    // "[file(line):] operation - step" to compare.
    const auto failureLines = [&](Path path) {
        bus.Trace().ClearRecords();
        EXPECT_EQ(Probe_Outer(path), E_INVALIDARG);
        std::vector<std::wstring> lines;
        for (const std::wstring& line : Lines()) lines.push_back(line.substr(0, line.find(L" [Reason:")));
        return lines;
    };
    const auto at = [](int line) { return L"[TraceTest.cpp(" + std::to_wstring(line) + L"):] "; };
    const std::wstring helper = at(g_helperLine);
    EXPECT_EQ(failureLines(Path::Helper),
              (std::vector<std::wstring>{helper + L"Probe_Outer - CHECK helper"}));
    EXPECT_EQ(failureLines(Path::Nested),
              (std::vector<std::wstring>{helper + L"Probe_Inner - CHECK helper",
                                         at(g_outerNestedLine) + L"Probe_Outer - Probe_Inner"}));
    // A failure the operation went on from does not stand for a later one of the same code.
    EXPECT_EQ(failureLines(Path::ToleratedThenNested),
              (std::vector<std::wstring>{helper + L"Probe_Outer - CHECK helper",
                                         helper + L"Probe_Inner - CHECK helper",
                                         at(g_outerToleratedLine) + L"Probe_Outer - Probe_Inner"}));
    EXPECT_EQ(failureLines(Path::ToleratedThenSilent),
              (std::vector<std::wstring>{helper + L"Probe_Outer - CHECK helper",
                                         at(g_outerSilentLine) + L"Probe_Outer - Probe_Silent"}));
    // Another thread has operations of its own: none is open there.
    EXPECT_EQ(failureLines(Path::OtherThread),
              (std::vector<std::wstring>{helper + L"Probe_Helper - CHECK helper",
                                         at(g_outerThreadLine) + L"Probe_Outer - Probe_Helper there"}));
}

// Unlike the fixture above, this one does not attach in SetUp: the logger's settings are looked up
// during Attach, so a test has to put them in place first.
class GlobalLogger : public ::testing::Test {
protected:
    yent::sim::Bus bus;
};

TEST_F(GlobalLogger, AStartedLoggerIsAdoptedWithItsFlagsAndLevel)
{
    bus.Trace().SetGlobalLogger({.keyPresent = true,
                                 .start = 1,
                                 .providerKeyPresent = true,
                                 .flags = 0x80000008,
                                 .level = 0x104,
                                 .running = true});
    yent::trace::Attach();
    // No session is enabled by the test, so a line can arrive only through the adopted logger.
    CProbe_Run("x");
    yent::trace::Detach();
    EXPECT_FALSE(bus.Trace().Records().empty());
    for (const auto& r : bus.Trace().Records()) EXPECT_EQ(r.logger, bus.Trace().GlobalLoggerHandle());
    EXPECT_EQ(bus.Trace().ControlQueries(), (std::vector<std::wstring>{L"GlobalLogger"}));
}

TEST_F(GlobalLogger, OnlyStartOneIsAdoptedAndMissingValuesEndTheLookUp)
{
    // The registry values expected to be looked up, in order. Start 0 ends the look-up at once;
    // Start 2 has all three values read and is still not adopted; a missing level is asked for and
    // ends it; without the key nothing is read.
    struct Case {
        yent::sim::GlobalLoggerView view;
        std::vector<std::wstring> read;
    };
    const Case cases[] = {
        {{.keyPresent = true,
          .start = 2,
          .providerKeyPresent = true,
          .flags = 8,
          .level = 4,
          .running = true},
         {L"Start", L"Flags", L"Level"}},
        {{.keyPresent = true, .start = 1, .providerKeyPresent = true, .flags = 8, .running = true},
         {L"Start", L"Flags", L"Level"}},
        {{.keyPresent = true,
          .start = 0,
          .providerKeyPresent = true,
          .flags = 8,
          .level = 4,
          .running = true},
         {L"Start"}},
        {{.keyPresent = false}, {}},
    };
    for (const auto& c : cases) {
        bus.Trace().SetGlobalLogger(c.view);
        // The bus is shared by all cases and its list of values read keeps growing, so only the
        // entries after this count belong to the present case.
        const auto readBefore = bus.Trace().RegistryValuesRead().size();
        yent::trace::Attach();
        CProbe_Run("x");
        yent::trace::Detach();
        const auto read = bus.Trace().RegistryValuesRead();
        EXPECT_EQ(std::vector<std::wstring>(read.begin() + readBefore, read.end()), c.read);
        EXPECT_TRUE(bus.Trace().Records().empty());
        // A logger that is not adopted is not queried either.
        EXPECT_TRUE(bus.Trace().ControlQueries().empty());
    }
}

}  // namespace
