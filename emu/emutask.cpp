/*
 * Runs several callers of one emulated host on real threads, but lets only the one whose index is
 * in Running_ go on. A caller that spends virtual time records its wake-up, and Pass picks the
 * earliest one, moves the clock there and wakes the threads, which each wait on Turn_ for their
 * own index. A task's thread first waits for its turn, runs its body, marks itself ended and
 * passes control on for good. Join uses the same hand-over with a deadline, and makes a task that
 * missed it unwind. The caller table, Running_ and the order counter are shared under Mutex_.
 */
#include "emutask.h"

#include <algorithm>
#include <utility>

namespace emu {

// Running_ starts at 0, so the entry made here is the caller that has control already.
EmuCallers::EmuCallers(EmuHost& host) : Host_(host) {
    Callers_.emplace_back();  // the starting caller, running now
    Host_.CallerSwitch = this;
}

// Clears the host's pointer only while it still points here, so that a switch set since then stays
// in place.
EmuCallers::~EmuCallers() {
    if (Host_.CallerSwitch == this) Host_.CallerSwitch = nullptr;
}

int EmuCallers::LiveCallers() const {
    int live = 0;
    for (const Caller& caller : Callers_) live += caller.Ended ? 0 : 1;
    return live;
}

// The new caller is due at the current time but gets no control yet; it waits until the running
// one passes it on. Entries are never removed, so the index returned stays a valid id.
int EmuCallers::Add() {
    std::lock_guard<std::mutex> lock(Mutex_);
    Caller caller;
    caller.WakeNs = Host_.NowNanoseconds();
    caller.Waited = Order_++;
    Callers_.push_back(caller);
    return static_cast<int>(Callers_.size()) - 1;
}

// The caller may pick itself again. If it spends 100 ns at time 0 and another is due at 30, the
// other runs first; if nobody is due before 100, Pass leaves Running_ as it is and WaitTurn
// returns at once.
void EmuCallers::Spend(uint64_t nanoseconds) {
    std::unique_lock<std::mutex> lock(Mutex_);
    int me = Running_;
    Callers_[me].WakeNs = Host_.NowNanoseconds() + nanoseconds;
    Callers_[me].Waited = Order_++;
    Pass(lock, me);
    WaitTurn(lock, me);
}

// A joining caller counts with its deadline. UINT64_MAX means that no other caller has a wake-up
// of its own.
uint64_t EmuCallers::NextWakeOfOthers() {
    std::lock_guard<std::mutex> lock(Mutex_);
    uint64_t next = UINT64_MAX;
    for (int i = 0; i < static_cast<int>(Callers_.size()); ++i) {
        const Caller& c = Callers_[i];
        if (i == Running_ || c.Ended) continue;
        next = std::min(next, c.JoiningOn >= 0 ? c.JoinDeadline : c.WakeNs);
    }
    return next;
}

void EmuCallers::Pass(std::unique_lock<std::mutex>& /*lock*/, int current) {
    int next = -1;
    uint64_t next_wake = UINT64_MAX;
    for (int i = 0; i < static_cast<int>(Callers_.size()); ++i) {
        const Caller& c = Callers_[i];
        uint64_t wake = c.JoiningOn >= 0 ? c.JoinDeadline : c.WakeNs;
        // A joiner without a deadline has UINT64_MAX here and cannot be picked until Run clears
        // its JoiningOn.
        if (c.Ended || wake == UINT64_MAX) continue;
        if (next < 0 || wake < next_wake || (wake == next_wake && c.Waited < Callers_[next].Waited)) {
            next = i;
            next_wake = wake;
        }
    }
    if (next < 0) return;  // nobody can run: cannot happen while a joined task lives
    // The clock runs on the thread that gives up control, so that events and alarms keep their order.
    Host_.AdvanceClockTo(next_wake);
    if (next != current) ++Switches_;
    Running_ = next;
    // The waiting threads share one condition variable, so waking just one could wake the wrong
    // one.
    Turn_.notify_all();
}

void EmuCallers::WaitTurn(std::unique_lock<std::mutex>& lock, int me) {
    Turn_.wait(lock, [&] { return Running_ == me; });
    if (Callers_[me].Abandoned) throw EmuTaskAbandoned{};
}

// The thread starts in the body, after Id_ and Body_ are set, because Run reads both.
EmuTask::EmuTask(EmuHost& host, std::function<void()> body)
    : Callers_(host.Component<EmuCallers>()), Id_(Callers_.Add()), Body_(std::move(body)) {
    Thread_ = std::thread([this] { Run(); });
}

// The limit is one hour of virtual time, after which the body is unwound. After an earlier Join
// this does nothing.
EmuTask::~EmuTask() { Join(3'600'000'000'000ULL); }

void EmuTask::Run() {
    bool abandoned = false;
    {
        std::unique_lock<std::mutex> lock(Callers_.Mutex_);
        Callers_.Turn_.wait(lock, [&] { return Callers_.Running_ == Id_; });
        // Tested here instead of through WaitTurn, whose exception would leave the thread function
        // outside the try block. A task given up before its first turn skips its body.
        abandoned = Callers_.Callers_[Id_].Abandoned;
    }
    if (!abandoned) {
        try {
            // Runs without the lock, since Spend takes it. Any exception other than
            // EmuTaskAbandoned must stay inside the body, or std::thread ends the process.
            Body_();
        } catch (const EmuTaskAbandoned&) {
        }
    }
    std::unique_lock<std::mutex> lock(Callers_.Mutex_);
    Callers_.Callers_[Id_].Ended = true;
    // Makes the joiners due now, so that the Pass below can pick them.
    for (auto& caller : Callers_.Callers_) {
        if (caller.JoiningOn == Id_) {
            caller.JoiningOn = -1;
            caller.WakeNs = Callers_.Host_.NowNanoseconds();
        }
    }
    Callers_.Pass(lock, Id_);
}

bool EmuTask::Done() const {
    std::lock_guard<std::mutex> lock(Callers_.Mutex_);
    return Callers_.Callers_[Id_].Ended;
}

bool EmuTask::Join(uint64_t limit_ns) {
    if (Joined_) return !Callers_.Callers_[Id_].Abandoned;
    EmuHost& host = Callers_.Host_;
    uint64_t now = host.NowNanoseconds();
    // Saturates instead of wrapping round: the default limit gives UINT64_MAX, which means no
    // deadline.
    uint64_t deadline = limit_ns >= UINT64_MAX - now ? UINT64_MAX : now + limit_ns;
    {
        std::unique_lock<std::mutex> lock(Callers_.Mutex_);
        int me = Callers_.Running_;
        // Looks the entry up anew each time, because a task added during a wait can move the
        // vector's storage.
        auto self = [&]() -> EmuCallers::Caller& { return Callers_.Callers_[me]; };
        if (!Callers_.Callers_[Id_].Ended) {
            self().JoiningOn = Id_;
            self().JoinDeadline = deadline;
            self().Waited = Callers_.Order_++;
            Callers_.Pass(lock, me);
            Callers_.Turn_.wait(lock, [&] { return Callers_.Running_ == me; });
        }
        if (!Callers_.Callers_[Id_].Ended) {
            // The deadline came first: the task runs once more, only to unwind out of its turn.
            Callers_.Callers_[Id_].Abandoned = true;
            // Keeps Pass from picking the joiner by its expired deadline while the task unwinds.
            self().JoinDeadline = UINT64_MAX;
            // Gives the turn directly, whatever the task's wake-up is, and without moving the
            // clock.
            Callers_.Running_ = Id_;
            Callers_.Turn_.notify_all();
            Callers_.Turn_.wait(lock, [&] { return Callers_.Running_ == me; });
        }
        self().JoiningOn = -1;
    }
    Thread_.join();
    Joined_ = true;
    return !Callers_.Callers_[Id_].Abandoned;
}

}  // namespace emu
