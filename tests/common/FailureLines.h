// What the tables of failure lines share: the function and step of each failure line a trace
// session received, and a runner for a table of failing calls.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/Trace.h"
#include "sim/bus/Bus.h"

namespace yent::test {

// The trace provider registered with the bus for the life of a scope.
struct TraceProvider {
    TraceProvider() { yent::trace::Attach(); }
    ~TraceProvider() { yent::trace::Detach(); }
};

using Steps = std::vector<std::pair<std::string, std::string>>;

// The function and step of every failure line the session received, in order.
inline Steps AllFailedSteps(sim::Bus& bus)
{
    Steps steps;
    for (const sim::TraceRecord& record : bus.Trace().Records()) {
        const std::wstring line = record.WideArg(0);
        const size_t begin = line.find(L":] ");
        const size_t reason = line.find(L" [Reason:");
        if (begin == std::wstring::npos || reason == std::wstring::npos) continue;
        const std::string text(line.begin() + static_cast<std::ptrdiff_t>(begin + 3),
                               line.begin() + static_cast<std::ptrdiff_t>(reason));
        const size_t dash = text.find(" - ");
        steps.emplace_back(text.substr(0, dash), text.substr(dash + 3));
    }
    return steps;
}

// The same but those of the command layer, whose lines are not looked at there.
inline Steps FailedSteps(sim::Bus& bus)
{
    Steps steps = AllFailedSteps(bus);
    std::erase_if(steps, [](const auto& step) { return step.first.starts_with("CAPDU"); });
    return steps;
}

// A call that fails, after what prepares it, and the failure lines it must write.
struct FailureCase {
    const char* what;
    std::function<void()> prepare;
    std::function<HRESULT()> call;
    Steps lines;
};

// Runs each case on a cleared trace and compares the lines that steps picks out.
inline void ExpectFailureLines(sim::Bus& bus, std::span<const FailureCase> cases, Steps (*steps)(sim::Bus&))
{
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.prepare) c.prepare();
        bus.Trace().ClearRecords();
        EXPECT_NE(c.call(), 0);
        EXPECT_EQ(steps(bus), c.lines);
    }
}

}  // namespace yent::test
