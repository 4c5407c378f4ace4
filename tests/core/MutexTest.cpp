// The token's named mutex between two processes: a second copy of this program, started with
// "--hold", opens the same token, takes its mutex and then releases it, abandons it (ends without
// releasing) or keeps it, as the first copy's tests ask.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "CoreRig.h"
#include "skf.h"

namespace yent::test {
namespace {

// Shows that the mutex taken by WaitDevMutex works between processes, by starting this program
// again as the holder. Holder creates two events named after its process id and starts the child,
// which runs RunHolder: it opens the same instance, takes the mutex, sets "held" and waits for
// "go". The events must exist before the child starts, since the child only opens them. Tests wait
// for Holds before they touch the mutex, and read the child's exit code to see how it ended.
constexpr DWORD kChildStartMs = 60000;
constexpr DWORD kStillWaitingMs = 500;

// A plugged token that opens but is never sent a command.
class OpenableToken {
public:
    // Parent and child each plug a token on a bus of their own. Only the instance name, through
    // the path, leads both contexts to the same mutex.
    explicit OpenableToken(const std::string& instance) : path(sim::IssuedHidPath(instance))
    {
        bus.Plug(sim::IssuedHidDevice(
            std::make_shared<sim::FunctionFrameDevice>([](std::span<const uint8_t>) { return Bytes(); }),
            path));
    }

    sim::Bus bus;
    std::string path;
};

// The wall clock: the bus makes the counters and tick counts of this program virtual.
ULONGLONG WallClockMs()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // A FILETIME counts units of 100 ns, so 10000 of them make a millisecond.
    return ((ULONGLONG{now.dwHighDateTime} << 32) | now.dwLowDateTime) / 10000;
}

// The process id keeps two test runs at the same time from signalling each other.
std::wstring EventName(const char* role, DWORD pid)
{
    return L"Local\\yent-core-mutex-" + std::wstring(role, role + strlen(role)) + L"-" + std::to_wstring(pid);
}

// The child: holds the mutex of the token named instance and, once told to go, lets it go as
// mode says.
int RunHolder(const std::string& instance, const std::string& mode, DWORD parent)
{
    // Each failing step has its own exit code, 10 to 14, so the parent's check tells where the
    // child stopped.
    HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, EventName("held", parent).c_str());
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, EventName("go", parent).c_str());
    if (!held || !go) return 10;
    OpenableToken token(instance);
    CYentContext context;
    if (context.Open(token.path.c_str(), DRV_TYPE_HID) != KV_ERR_OK) return 11;
    if (context.WaitDevMutex() != KV_ERR_OK) return 12;
    SetEvent(held);
    // Five minutes outlast the test that lets a wait run out, yet end a child whose parent never
    // signals.
    if (WaitForSingleObject(go, 5 * 60 * 1000) != WAIT_OBJECT_0) return 13;
    // Ending the process while the mutex is owned leaves it abandoned.
    if (mode == "abandon") ExitProcess(0);
    // Runs on the thread that waited, the only one that may release a Windows mutex.
    return context.ReleaseDevMutex() == KV_ERR_OK ? 0 : 14;
}

// A second copy of this program holding the token's mutex.
class Holder {
public:
    // Both events are manual-reset: once set they stay set, so repeated waits and a second
    // SetEvent do no harm.
    Holder(const std::string& instance, const char* mode)
        : m_held(CreateEventW(nullptr, TRUE, FALSE, EventName("held", GetCurrentProcessId()).c_str())),
          m_go(CreateEventW(nullptr, TRUE, FALSE, EventName("go", GetCurrentProcessId()).c_str()))
    {
        wchar_t exe[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, exe, MAX_PATH);
        // Gives the child five arguments, the count main looks for. The path is quoted for its
        // spaces, but the instance is not and must have none.
        std::wstring command =
            L"\"" + std::wstring(exe) + L"\" --hold " + std::wstring(instance.begin(), instance.end()) +
            L" " + std::wstring(mode, mode + strlen(mode)) + L" " + std::to_wstring(GetCurrentProcessId());
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        // CreateProcessW may write into the command line, so it gets the string's own buffer.
        m_started = CreateProcessW(exe, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &startup, &m_process) != FALSE;
        if (m_started) CloseHandle(m_process.hThread);
    }
    // Signals "go" even if the test ended early, so the child is not left holding the mutex.
    ~Holder()
    {
        SetEvent(m_go);
        if (m_started) {
            WaitForSingleObject(m_process.hProcess, kChildStartMs);
            CloseHandle(m_process.hProcess);
        }
        CloseHandle(m_held);
        CloseHandle(m_go);
    }

    bool Holds() const { return m_started && WaitForSingleObject(m_held, kChildStartMs) == WAIT_OBJECT_0; }
    void Go() const { SetEvent(m_go); }
    DWORD ExitCode() const
    {
        WaitForSingleObject(m_process.hProcess, kChildStartMs);
        // Stays 99, which is none of RunHolder's codes, if the exit code cannot be read.
        DWORD code = 99;
        GetExitCodeProcess(m_process.hProcess, &code);
        return code;
    }

private:
    HANDLE m_held;
    HANDLE m_go;
    PROCESS_INFORMATION m_process = {};
    bool m_started = false;
};

TEST(NamedMutex, AnotherProcessWaitsUntilTheHolderReleases)
{
    OpenableToken token("mutex-release");
    CYentContext context;
    ASSERT_EQ(context.Open(token.path.c_str(), DRV_TYPE_HID), KV_ERR_OK);
    Holder holder("mutex-release", "release");
    ASSERT_TRUE(holder.Holds());

    std::atomic<bool> done{false};
    std::atomic<HRESULT> result{E_FAIL};
    std::thread waiter([&] {
        result = context.WaitDevMutex();
        done = true;
        // The mutex belongs to the thread that waited, so the release has to happen here and not
        // after the join.
        if (result == KV_ERR_OK) context.ReleaseDevMutex();
    });
    Sleep(kStillWaitingMs);
    EXPECT_FALSE(done) << "the wait returned while the other process held the mutex";
    holder.Go();
    waiter.join();
    EXPECT_EQ(result, KV_ERR_OK);
    EXPECT_EQ(holder.ExitCode(), 0u);
}

TEST(NamedMutex, AnAbandonedMutexIsTakenOver)
{
    OpenableToken token("mutex-abandon");
    CYentContext context;
    ASSERT_EQ(context.Open(token.path.c_str(), DRV_TYPE_HID), KV_ERR_OK);
    Holder holder("mutex-abandon", "abandon");
    ASSERT_TRUE(holder.Holds());
    holder.Go();
    // Waits for the child's end, so the mutex is already abandoned when the next line asks for it.
    // Taking it over must count as success.
    EXPECT_EQ(holder.ExitCode(), 0u);
    ASSERT_EQ(context.WaitDevMutex(), KV_ERR_OK);
    EXPECT_EQ(context.ReleaseDevMutex(), KV_ERR_OK);
}

TEST(NamedMutex, AWaitThatRunsOutReachesTheCallerAsATimeOut)
{
    OpenableToken token("mutex-timeout");
    CYentContext context;
    ASSERT_EQ(context.Open(token.path.c_str(), DRV_TYPE_HID), KV_ERR_OK);
    Holder holder("mutex-timeout", "release");
    ASSERT_TRUE(holder.Holds());
    const ULONGLONG start = WallClockMs();
    const HRESULT waited = context.WaitDevMutex();
    const ULONGLONG elapsedMs = WallClockMs() - start;
    EXPECT_EQ(waited, KV_ERR_MUTEX_TIMEOUT);
    EXPECT_EQ(ConvertResultToSAR(waited), static_cast<ULONG>(SAR_TIMEOUTERR));
    // The wait must really last about a minute, and one second is left for clock granularity.
    EXPECT_GE(elapsedMs, 59000u);
    holder.Go();
    EXPECT_EQ(holder.ExitCode(), 0u);
}

TEST(NamedMutex, OneThreadsWaitsNestAndCloseLeavesNothingOwned)
{
    OpenableToken token("mutex-nest");
    CYentContext context;
    ASSERT_EQ(context.Open(token.path.c_str(), DRV_TYPE_HID), KV_ERR_OK);
    ASSERT_EQ(context.WaitDevMutex(), KV_ERR_OK);
    ASSERT_EQ(context.WaitDevMutex(), KV_ERR_OK);
    EXPECT_EQ(context.ReleaseDevMutex(), KV_ERR_OK);
    EXPECT_EQ(context.ReleaseDevMutex(), KV_ERR_OK);
    // Two waits took two releases, and a third has nothing to give back.
    EXPECT_NE(context.ReleaseDevMutex(), KV_ERR_OK);  // not owned any more
    EXPECT_EQ(context.Close(), KV_ERR_OK);
    EXPECT_EQ(token.bus.Open().files, 0u);
}

}  // namespace
}  // namespace yent::test

int main(int argc, char** argv)
{
    // Checked before GoogleTest sees the arguments, so the child runs no tests and its result
    // becomes the exit code.
    if (argc == 5 && std::string(argv[1]) == "--hold") {
        return yent::test::RunHolder(argv[2], argv[3], static_cast<DWORD>(std::stoul(argv[4])));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
