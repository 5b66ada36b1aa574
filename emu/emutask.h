// A second caller on one emulated host: a test starts a library call as a task beside its own
// code (a responder on the far port, the other half of a test pair). The callers take turns:
// exactly one runs at a time, and control passes only when the running one spends virtual time
// (a sleep, time a device model charged for a request it made, or a streak of memory polls: see
// EmuHost::PollMemory). The clock then moves on to the earliest wake-up among the callers, and
// that caller runs; equal wake-ups go to the caller that has waited longest. Nothing depends on
// real time, so every run interleaves the same way.
//
//   emu::EmuTask responder(host, [&] { status = VrexTestResponder(far, ...); });
//   ... the test's own calls ...
//   responder.Join();  // spends virtual time until the task's call returned
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "emuhost.h"

namespace emu {

// Thrown at a task's next turn after Join gave up on it, so that its thread unwinds and ends.
struct EmuTaskAbandoned {};

// The turn-taking of a host's callers; made by the first task and kept by the host.
class EmuCallers : public EmuComponent, public EmuCallerSwitch {
public:
    explicit EmuCallers(EmuHost& host);
    ~EmuCallers() override;

    void Spend(uint64_t nanoseconds) override;
    uint64_t NextWakeOfOthers() override;

    // Callers that have not ended, the starting one included.
    int LiveCallers() const;
    // Turns given so far (a measure for tests).
    uint64_t Switches() const { return Switches_; }

private:
    friend class EmuTask;
    struct Caller {
        uint64_t WakeNs = 0;
        uint64_t Waited = 0;     // order of the last time it gave up control
        bool Ended = false;
        int JoiningOn = -1;      // the task it waits for, -1 when none
        uint64_t JoinDeadline = UINT64_MAX;  // while joining: when it runs again all the same
        bool Abandoned = false;  // Join gave up on it
    };
    int Add();
    // Picks the next caller and moves the clock to its wake-up; the running one waits until its
    // turn comes back (unless it ended). Called with the lock held.
    void Pass(std::unique_lock<std::mutex>& lock, int current);
    void WaitTurn(std::unique_lock<std::mutex>& lock, int me);

    EmuHost& Host_;
    std::mutex Mutex_;
    std::condition_variable Turn_;
    std::vector<Caller> Callers_;  // 0: the caller that made the first task
    int Running_ = 0;
    uint64_t Order_ = 0;
    uint64_t Switches_ = 0;
};

// One task: the body runs as a caller of the host from the moment the starting caller first
// spends virtual time (or joins). The destructor joins.
class EmuTask {
public:
    EmuTask(EmuHost& host, std::function<void()> body);
    ~EmuTask();
    EmuTask(const EmuTask&) = delete;
    EmuTask& operator=(const EmuTask&) = delete;

    // Gives the task every turn until its body has returned. With a limit, gives up when the
    // clock has passed now + limit_ns first: answers false, and the body is unwound at its next
    // turn (EmuTaskAbandoned) without running further.
    bool Join(uint64_t limit_ns = UINT64_MAX);
    bool Done() const;

private:
    void Run();

    EmuCallers& Callers_;
    int Id_;
    std::function<void()> Body_;
    std::thread Thread_;
    bool Joined_ = false;
};

}  // namespace emu
