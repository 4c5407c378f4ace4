// What the tables of failure lines share: the one reader of the failure lines a trace session
// received (operation, step, file and line), the place in the source a row expects, and a runner
// for a table of failing calls.
//
// A row names the operation, the step and the source file of the check (relative to src/). The
// line is found by reading that file when the test runs, so that no line number is written down
// to go stale: by default the line that holds the step's quoted name, else the text the row gives.
// That text must stand on one line of the file only; the line expected is the one where the check
// begins (the line itself, or the nearest above it that opens a check form).
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <functional>
#include <ostream>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "common/Trace.h"
#include "sim/bus/Bus.h"

#ifndef YENT_SOURCE_DIR
#error "the tests of failure lines read the sources: YENT_SOURCE_DIR names their tree"
#endif

namespace yent::test {

// The trace provider registered with the bus for the life of a scope.
struct TraceProvider {
    TraceProvider() { yent::trace::Attach(); }
    ~TraceProvider() { yent::trace::Detach(); }
};

// One failure line: "[file(line):] function - step [Reason:...]".
struct FailureLine {
    std::string function;
    std::string step;
    std::string file;
    int line = 0;
    bool operator==(const FailureLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const FailureLine& line)
{
    return out << "(" << line.function << ", " << line.step << ", " << line.file << ":" << line.line << ")";
}

using FailureLines = std::vector<FailureLine>;

// Which lines a table looks at: those whose function begins with prefix, or, with keep false,
// all others. The default picks every line.
struct Pick {
    std::string prefix;
    bool keep = true;
    bool operator()(const FailureLine& line) const { return line.function.starts_with(prefix) == keep; }
};

// The failure lines the session received, in order, that pick chooses.
inline FailureLines ReadFailureLines(sim::Bus& bus, const Pick& pick = {})
{
    static const std::wregex form(LR"(^\[(.+)\((\d+)\):\] (.+?) - (.+) \[Reason:.*\]$)");
    FailureLines lines;
    for (const sim::TraceRecord& record : bus.Trace().Records()) {
        const std::wstring text = record.WideArg(0);
        std::wsmatch match;
        if (!std::regex_match(text, match, form)) continue;
        const auto narrow = [&](size_t i) {
            const std::wstring part = match[i].str();
            return std::string(part.begin(), part.end());
        };
        FailureLine line{narrow(3), narrow(4), narrow(1), std::stoi(narrow(2))};
        if (pick(line)) lines.push_back(line);
    }
    return lines;
}

// A line a row expects: operation, step, the check's file under src/, a text of its line when
// the step's quoted name does not stand on one line of the file only, and a text of the line that
// begins the definition of the function the check stands in, when the same check stands in more
// than one.
struct Row {
    std::string function;
    std::string step;
    std::string file;
    std::string text = {};
    std::string within = {};
};

// The line in src/file on which the check whose line matches holds begins; 0, with a test
// failure, when no line or more than one matches.
inline int SourceLineOf(const std::string& file, const std::regex& holds, const std::string& what,
                        const std::string& within)
{
    std::ifstream source(std::string(YENT_SOURCE_DIR) + "/src/" + file);
    if (!source) {
        ADD_FAILURE() << "cannot read src/" << file;
        return 0;
    }
    static const std::regex opensCheck(R"(\b(KV|SAR|SKF)_[A-Z_]+\(|StepFailed\(|StepResult\()");
    std::vector<std::string> lines;
    for (std::string line; std::getline(source, line);) lines.push_back(line);
    // The lines searched: all, or those of the one definition that begins with within.
    size_t first = 0;
    size_t end = lines.size();
    if (!within.empty()) {
        const auto definition = std::find_if(
            lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(within); });
        if (definition == lines.end()) {
            ADD_FAILURE() << "src/" << file << " defines nothing beginning " << within;
            return 0;
        }
        first = static_cast<size_t>(definition - lines.begin());
        end = first;
        while (end < lines.size() && lines[end] != "}") ++end;
    }
    int found = 0;
    size_t count = 0;
    for (size_t i = first; i < end; ++i) {
        if (!std::regex_search(lines[i], holds)) continue;
        ++count;
        size_t begin = i;
        while (begin > 0 && !std::regex_search(lines[begin], opensCheck)) --begin;
        found = static_cast<int>(begin) + 1;
    }
    if (count != 1) {
        ADD_FAILURE() << "src/" << file << " holds " << count << " lines with " << what
                      << "; the row must name a text of one line";
        return 0;
    }
    return found;
}

// Text as it stands, for a regular expression.
inline std::string Literal(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// By default a row's check is the line that holds its step's quoted name or, for a step
// "CHECK name", the required-pointer form of that name.
inline FailureLine Expected(const Row& row)
{
    const size_t slash = row.file.find_last_of('/');
    const std::string bare = slash == std::string::npos ? row.file : row.file.substr(slash + 1);
    std::string pattern = Literal(row.text);
    if (row.text.empty()) {
        pattern = Literal("\"" + row.step + "\"");
        if (row.step.starts_with("CHECK ")) {
            pattern += "|REQUIRE(_CODE)?\\(" + Literal(row.step.substr(6)) + "[,)]";
        }
    }
    const std::string what = row.text.empty() ? "the step " + row.step : row.text;
    return {row.function, row.step, bare, SourceLineOf(row.file, std::regex(pattern), what, row.within)};
}

inline FailureLines Expected(std::span<const Row> rows)
{
    FailureLines lines;
    for (const Row& row : rows) lines.push_back(Expected(row));
    return lines;
}

// The lines pick chooses, against the rows.
inline void ExpectFailureLines(sim::Bus& bus, const Pick& pick, const std::vector<Row>& rows)
{
    EXPECT_EQ(ReadFailureLines(bus, pick), Expected(rows));
}

// A call that fails, after what prepares it, and the failure lines it must write.
struct FailureCase {
    const char* what;
    std::function<void()> prepare;
    std::function<HRESULT()> call;
    std::vector<Row> lines;
};

// Runs each case on a cleared trace and compares the lines that pick chooses.
inline void ExpectFailureLines(sim::Bus& bus, std::span<const FailureCase> cases, const Pick& pick = {})
{
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.prepare) c.prepare();
        bus.Trace().ClearRecords();
        EXPECT_NE(c.call(), 0);
        ExpectFailureLines(bus, pick, c.lines);
    }
}

}  // namespace yent::test
