// A second caller on one emulated host: turns pass on sleeps and on time charged by device
// models, the clock goes to the earliest wake-up, and a join waits in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emutask.h"
#include "support/testhost.h"

namespace emutask_test {

namespace {

// Who ran at which virtual microsecond (since the test's start).
struct EmuTaskTrace {
    emu::EmuHost& Host;
    uint64_t Start;
    std::vector<std::string> Lines;
    void Mark(const char* who) {
        Lines.push_back(std::string(who) + "@" + std::to_string((Host.NowNanoseconds() - Start) / 1000));
    }
};

}  // namespace

TEST(EmuTask, SleepsInterleaveAtTheEarliestWakeUp) {
    TestHost host;
    EmuTaskTrace trace{*host, host->NowNanoseconds(), {}};
    for (int run = 0; run < 2; ++run) {  // the same interleaving on every run
        trace.Lines.clear();
        trace.Start = host->NowNanoseconds();
        emu::EmuTask task(*host, [&] {
            for (int i = 0; i < 3; ++i) {
                trace.Mark("task");
                host->SleepMicroseconds(15);
            }
            trace.Mark("task-end");
        });
        for (int i = 0; i < 3; ++i) {
            trace.Mark("main");
            host->SleepMicroseconds(10);
        }
        EXPECT_TRUE(task.Join());
        trace.Mark("joined");
        // Equal wake-ups (30) go to the caller that waited longest: the task slept first.
        std::vector<std::string> expected{"main@0",  "task@0", "main@10", "task@15",
                                          "main@20", "task@30", "task-end@45", "joined@45"};
        EXPECT_EQ(trace.Lines, expected) << "run " << run;
    }
}

TEST(EmuTask, TimeChargedInsideADeviceRequestPassesControlWhenTheRequestEnds) {
    TestHost host;
    int in_request = 0;
    int overlaps = 0;
    bool stop = false;
    // Every read costs 1 us; a caller spinning on reads never sleeps.
    host->AddDeviceRegion(
        0xF0000000, 0x1000,
        [&](uint64_t, int) {
            if (in_request++ != 0) ++overlaps;
            host->AdvanceNanoseconds(1000);
            --in_request;
            return stop ? 1u : 0u;
        },
        nullptr);
    int fd = host->Open("/dev/mem", KOP_HOST_O_RDWR);
    ASSERT_GT(fd, 0);
    auto* window = static_cast<uint8_t*>(host->Mmap(fd, 0x1000, 0xF0000000));
    ASSERT_NE(window, nullptr);
    uint64_t start = host->NowNanoseconds();
    int spins = 0;
    emu::EmuTask spinner(*host, [&] {
        while (host->Read32(window) == 0) ++spins;
    });
    host->SleepMicroseconds(50);
    stop = true;
    EXPECT_TRUE(spinner.Join());
    EXPECT_EQ(overlaps, 0);
    EXPECT_GE(spins, 49);
    EXPECT_LE(spins, 51);
    EXPECT_LE(host->NowNanoseconds() - start, 52'000u);
    EXPECT_EQ(host->Munmap(window, 0x1000), 0);
    EXPECT_EQ(host->Close(fd), 0);
}

TEST(EmuTask, DeviceEventsRunInOrderWhoeverMovesTheClock) {
    TestHost host;
    std::vector<int> fired;
    uint64_t base = host->NowNanoseconds();
    for (int i = 1; i <= 4; ++i) host->ScheduleAt(base + i * 10'000, [&, i] { fired.push_back(i); });
    emu::EmuTask task(*host, [&] { host->SleepMicroseconds(25); });
    host->SleepMicroseconds(35);
    EXPECT_TRUE(task.Join());
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
    host->SleepMicroseconds(10);
    EXPECT_EQ(fired.size(), 4u);
}

TEST(EmuTask, JoinWaitsInVirtualTimeAndGivesUpAtItsLimit) {
    TestHost host;
    uint64_t start = host->NowNanoseconds();
    emu::EmuTask quick(*host, [&] { host->SleepMicroseconds(2'000'000); });
    EXPECT_TRUE(quick.Join());
    EXPECT_EQ(host->NowNanoseconds() - start, 2'000'000'000u);
    EXPECT_TRUE(quick.Done());

    int rounds = 0;
    emu::EmuTask endless(*host, [&] {
        for (;;) {
            ++rounds;
            host->SleepMicroseconds(1000);
        }
    });
    start = host->NowNanoseconds();
    EXPECT_FALSE(endless.Join(100'000'000));  // 100 ms
    EXPECT_TRUE(endless.Done());
    EXPECT_EQ(rounds, 100);  // at 0, 1, ..., 99 ms; the join's own wake-up at 100 ms comes first
    EXPECT_EQ(host->NowNanoseconds() - start, 100'000'000u);
}

// A caller spinning on memory (a DMA word read through the host) spends no time of its own; the
// host lets it wait for what can change the word: another caller's turn or a device event.
TEST(EmuTask, PollingMemoryWaitsForTheOtherCallerAndTheNextDeviceEvent) {
    enum class Form { Copy, Register };
    for (Form form : {Form::Copy, Form::Register}) {
        SCOPED_TRACE(form == Form::Copy ? "copy" : "register read");
        TestHost host;
        volatile uint32_t word = 0;
        auto poll = [&] {
            uint32_t value = 0;
            if (form == Form::Copy) {
                host->CopyFromDeviceMemory(&value, const_cast<const uint32_t*>(&word), sizeof(value));
            } else {
                value = host->Read32(&word);
            }
            return value;
        };
        const uint64_t start = host->NowNanoseconds();
        // Alone, polls cost nothing.
        for (int i = 0; i < 100; ++i) poll();
        EXPECT_EQ(host->NowNanoseconds(), start);

        host->ScheduleAt(start + 25'000, [&] { word = 2; });
        int polls = 0;
        uint64_t seen[3] = {};
        emu::EmuTask poller(*host, [&] {
            for (uint32_t value = 0; value != 2 && polls < 100'000; ++polls) {
                value = poll();
                if (seen[value] == 0) seen[value] = host->NowNanoseconds() - start;
            }
        });
        host->SleepMicroseconds(10);
        word = 1;
        EXPECT_TRUE(poller.Join());
        EXPECT_EQ(seen[1], 10'000u);  // the starting caller's write, at its wake-up
        EXPECT_EQ(seen[2], 25'000u);  // the device event's
        EXPECT_LE(polls, 3 * static_cast<int>(emu::EmuHost::kMemoryPollsPerTurn));
        EXPECT_EQ(host->MemoryPolls, 100u + static_cast<uint64_t>(polls));
    }
}

}  // namespace emutask_test
