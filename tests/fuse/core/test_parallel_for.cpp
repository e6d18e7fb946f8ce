// Parallel-loop runtime: the static partition against OpenMP's schedule(static), every
// index visited exactly once, helpers really taking part, several callers at once,
// nested calls, chunks on demand around a stopped member, row bands and the chunked team
// loop, the callers' priority on the helpers, small loops run on the caller alone (also when
// their call sites share a slot of the runtime's memo), members that throw, and use in a child
// process after fork.
#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "fuse/core/ParallelFor.h"

namespace {

struct Range {
    int64_t begin, end;
};

const int kTeams[] = {1, 2, 3, 4, 7, 8};
const Range kRanges[] = {{0, 0}, {0, 1}, {0, 3}, {5, 12}, {0, 64}, {-7, 93}, {0, 1001}, {100, 4099}};

// Owner of every index under the static form, and its visit count.
void RecordStatic(int team, Range r, std::vector<int>* owner, std::vector<int>* visits) {
    const size_t n = (size_t)(r.end - r.begin);
    owner->assign(n, -1);
    std::vector<std::atomic<int>> v(n);
    for (auto& x : v) x.store(0);
    xlqpar::ParallelForStatic(team, r.begin, r.end, [&](int64_t i, int m) {
        (*owner)[(size_t)(i - r.begin)] = m;
        v[(size_t)(i - r.begin)].fetch_add(1);
    });
    visits->resize(n);
    for (size_t i = 0; i < n; ++i) (*visits)[i] = v[i].load();
}

// The runtime promises no helper: a helper woken on a CPU that is not free leaves the
// members of a call site remembered as short (below kMoveMemberNs each) to the caller, and a
// sized loop remembered as smaller than a helper's wake-up runs on the caller alone. A member
// that waits for a helper to run another member first runs for this long (a sleep), so that
// its call site is never remembered as short and a woken helper takes a member still left.
constexpr std::chrono::milliseconds kLongMember(1);
static_assert(std::chrono::nanoseconds(kLongMember).count() >= xlqpar::kMoveMemberNs,
              "a member of kLongMember must not count as short");

void RunAsLongMember() { std::this_thread::sleep_for(kLongMember); }

}  // namespace

// The blocks, written out from their definition: contiguous, in member order, sizes
// differing by at most one with the larger ones first, covering the range.
TEST(ParallelForTest, StaticBlocksTileTheRange) {
    for (int T : kTeams) {
        for (int64_t n : {0, 1, 2, 5, 8, 9, 63, 1000, 1001}) {
            int64_t expectFirst = 0;
            for (int m = 0; m < T; ++m) {
                int64_t first = -1, count = -1;
                xlqpar::StaticBlock(n, T, m, &first, &count);
                const int64_t want = n / T + (m < n % T ? 1 : 0);
                EXPECT_EQ(count, want) << "n " << n << " T " << T << " m " << m;
                if (count > 0) {
                    EXPECT_EQ(first, expectFirst) << "n " << n << " T " << T << " m " << m;
                }
                expectFirst += count;
            }
            EXPECT_EQ(expectFirst, n) << "T " << T;
        }
    }
    int64_t first = 7, count = 7;
    xlqpar::StaticBlock(10, 4, 4, &first, &count);  // member outside the team
    EXPECT_EQ(count, 0);
}

// Every index once, member numbers inside the team, for both forms and several chunks.
TEST(ParallelForTest, EveryIndexVisitedOnce) {
    for (int T : kTeams) {
        for (Range r : kRanges) {
            std::vector<int> owner, visits;
            RecordStatic(T, r, &owner, &visits);
            for (size_t i = 0; i < visits.size(); ++i) {
                ASSERT_EQ(visits[i], 1) << "static T " << T << " index " << r.begin + (int64_t)i;
                ASSERT_GE(owner[i], 0);
                ASSERT_LT(owner[i], T);
            }
            for (int64_t chunk : {1, 3, 8, 64}) {
                const size_t n = (size_t)(r.end - r.begin);
                std::vector<std::atomic<int>> v(n);
                for (auto& x : v) x.store(0);
                std::atomic<int> badMember{0};
                xlqpar::ParallelForDynamic(T, r.begin, r.end, chunk, [&](int64_t i, int m) {
                    if (m < 0 || m >= T) badMember.fetch_add(1);
                    v[(size_t)(i - r.begin)].fetch_add(1);
                });
                EXPECT_EQ(badMember.load(), 0);
                for (size_t i = 0; i < n; ++i)
                    ASSERT_EQ(v[i].load(), 1) << "dynamic T " << T << " chunk " << chunk << " index " << i;
            }
        }
    }
}

// A region runs each member exactly once and tells it the team size; team sizes below 1
// read as 1.
TEST(ParallelForTest, RegionRunsEachMemberOnce) {
    for (int T : {-3, 0, 1, 4, 8, 13}) {
        const int want = T < 1 ? 1 : T;
        std::vector<std::atomic<int>> seen(want);
        for (auto& s : seen) s.store(0);
        std::atomic<int> wrongTeam{0};
        EXPECT_TRUE(xlqpar::ParallelRegion(T, [&](int m, int team) {
            if (team != want) wrongTeam.fetch_add(1);
            seen[m].fetch_add(1);
        }));
        EXPECT_EQ(wrongTeam.load(), 0);
        for (int m = 0; m < want; ++m) EXPECT_EQ(seen[m].load(), 1) << "team " << T << " member " << m;
    }
}

// Member 0 waits until some other thread has run a member: it only returns if the helpers
// really take part (bounded wait, so a fault fails). The members are long ones, which a
// helper never leaves to the caller.
TEST(ParallelForTest, HelpersTakePart) {
    std::mutex mu;
    std::condition_variable cv;
    bool otherThread = false;
    const std::thread::id caller = std::this_thread::get_id();
    xlqpar::ParallelRegion(4, [&](int m, int) {
        RunAsLongMember();
        std::unique_lock<std::mutex> lk(mu);
        if (std::this_thread::get_id() != caller) {
            otherThread = true;
            cv.notify_all();
        }
        if (m == 0) cv.wait_for(lk, std::chrono::seconds(60), [&] { return otherThread; });
    });
    EXPECT_TRUE(otherThread);
    EXPECT_GE(xlqpar::HelperCount(), 1);
}

// Several threads run loops at the same time; each gets exactly its own result.
TEST(ParallelForTest, ConcurrentCallers) {
    const int kCallers = 4, kRounds = 150;
    std::vector<int> failures(kCallers, 0);
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([c, &failures] {
            for (int round = 0; round < kRounds; ++round) {
                const int T = 1 + (c + round) % 8;
                const int64_t n = 37 + 13 * round + c;
                std::vector<int64_t> out((size_t)n, 0);
                if ((round & 1) == 0)
                    xlqpar::ParallelForStatic(T, 0, n, [&](int64_t i, int) { out[(size_t)i] = i * (c + 1); });
                else
                    xlqpar::ParallelForDynamic(T, 0, n, 5, [&](int64_t i, int) { out[(size_t)i] = i * (c + 1); });
                for (int64_t i = 0; i < n; ++i)
                    if (out[(size_t)i] != i * (c + 1)) ++failures[c];
            }
        });
    }
    for (auto& t : callers) t.join();
    for (int c = 0; c < kCallers; ++c) EXPECT_EQ(failures[c], 0) << "caller " << c;
}

// A loop inside a member runs inline on that member's thread, with the same static
// blocks as at the top level.
TEST(ParallelForTest, NestedCallsRunInline) {
    const int kOuter = 4, kInner = 8;
    const int64_t n = 50;
    std::vector<int> owner((size_t)(kOuter * n), -1);
    std::atomic<int> foreignThread{0};
    xlqpar::ParallelRegion(kOuter, [&](int outer, int) {
        const std::thread::id me = std::this_thread::get_id();
        xlqpar::ParallelForStatic(kInner, 0, n, [&](int64_t i, int m) {
            if (std::this_thread::get_id() != me) foreignThread.fetch_add(1);
            owner[(size_t)(outer * n + i)] = m;
        });
    });
    EXPECT_EQ(foreignThread.load(), 0);
    std::vector<int> top, visits;
    RecordStatic(kInner, {0, n}, &top, &visits);
    for (int outer = 0; outer < kOuter; ++outer)
        for (int64_t i = 0; i < n; ++i) ASSERT_EQ(owner[(size_t)(outer * n + i)], top[(size_t)i]);
}

// Bodies that get only a shared record: the member number and team size they read, and
// one loop shared out among the members of their team (every index once), including a
// nested team run inline inside a member; outside any team a body reads member 0 of 1.
TEST(ParallelForTest, TeamBodiesFindTheirMemberAndShareOneLoop) {
    EXPECT_EQ(xlqpar::CurrentMember(), 0);
    EXPECT_EQ(xlqpar::CurrentTeam(), 1);
    for (int T : {1, 3, 8}) {
        for (int64_t chunk : {1, 5}) {
            const int64_t n = 203;
            std::vector<std::atomic<int>> seen((size_t)n);
            for (auto& x : seen) x.store(0);
            std::atomic<int> wrong{0};
            xlqpar::ParallelRegion(T, [&](int m, int team) {
                if (xlqpar::CurrentMember() != m || xlqpar::CurrentTeam() != team) wrong.fetch_add(1);
                // A nested team inside the member reports its own numbers, then the outer
                // ones come back.
                xlqpar::ParallelRegion(2, [&](int inner, int) {
                    if (xlqpar::CurrentMember() != inner || xlqpar::CurrentTeam() != 2) wrong.fetch_add(1);
                });
                if (xlqpar::CurrentMember() != m || xlqpar::CurrentTeam() != team) wrong.fetch_add(1);
                xlqpar::TeamLoopDynamic(3, 3 + n, chunk, [&](int64_t i) { seen[(size_t)(i - 3)].fetch_add(1); });
            });
            EXPECT_EQ(wrong.load(), 0) << "team " << T;
            for (int64_t i = 0; i < n; ++i) ASSERT_EQ(seen[(size_t)i].load(), 1) << "team " << T << " index " << i;
        }
    }
    // Outside a team the loop runs whole on the caller.
    int64_t sum = 0;
    xlqpar::TeamLoopDynamic(0, 10, 3, [&](int64_t i) { sum += i; });
    EXPECT_EQ(sum, 45);
}

// Chunk sizes of the on-demand form, from their definition (about eight chunks per member,
// at least one item), and the loop visiting every index once with member numbers inside
// the team.
TEST(ParallelForTest, ChunkedLoopCoversTheRangeInSmallChunks) {
    struct Case {
        int64_t n;
        int team;
        int64_t chunk;
    };
    const Case cases[] = {{0, 4, 1}, {1, 4, 1}, {32, 4, 1}, {33, 4, 2}, {436, 4, 14}, {3000, 4, 94},
                          {3000, 1, 375}, {7, 0, 1}, {100, -2, 13}, {1000, 8, 16}};
    for (const Case& c : cases)
        EXPECT_EQ(xlqpar::BalancedChunk(c.n, c.team), c.chunk) << "n " << c.n << " team " << c.team;
    for (int T : kTeams) {
        for (Range r : kRanges) {
            const size_t n = (size_t)(r.end - r.begin);
            std::vector<std::atomic<int>> v(n);
            for (auto& x : v) x.store(0);
            std::atomic<int> badMember{0};
            EXPECT_TRUE(xlqpar::ParallelForChunked(T, r.begin, r.end, [&](int64_t i, int m) {
                if (m < 0 || m >= T) badMember.fetch_add(1);
                v[(size_t)(i - r.begin)].fetch_add(1);
            }));
            EXPECT_EQ(badMember.load(), 0);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(v[i].load(), 1) << "T " << T << " index " << i;
        }
    }
}

// A member that stops (as a descheduled thread would) holds back only the chunk it has:
// the first chunk taken waits, boundedly, until every other index is done, which the
// other members can only achieve by taking the rest of the range between them. Under
// fixed blocks the stopped member's whole block would be left and the wait would fail. Each
// chunk starts with a long member's pause, so helpers never leave the loop to the caller.
TEST(ParallelForTest, StoppedMemberHoldsBackOnlyItsChunk) {
    const int64_t n = 256;
    const int T = 4;
    const int64_t chunk = xlqpar::BalancedChunk(n, T);
    std::mutex mu;
    std::condition_variable cv;
    int64_t done = 0;
    std::atomic<bool> first{true};
    bool othersFinished = false;
    xlqpar::ParallelForChunked(T, 0, n, [&](int64_t i, int) {
        if (i % chunk == 0) RunAsLongMember();
        if (i % chunk == 0 && first.exchange(false)) {
            std::unique_lock<std::mutex> lk(mu);
            othersFinished = cv.wait_for(lk, std::chrono::seconds(60), [&] { return done == n - chunk; });
        }
        std::lock_guard<std::mutex> lk(mu);
        ++done;
        cv.notify_all();
    });
    EXPECT_TRUE(othersFinished);
    EXPECT_EQ(done, n);
}

// Row bands: their count from its definition (about four per member, at least minRows rows,
// never more than the rows), and every band [n b / bands, n (b + 1) / bands) run once, the
// bands tiling [0, n) with member numbers inside the team.
TEST(ParallelForTest, RowBandsTileTheRowsOnce) {
    struct Case {
        int64_t n;
        int team;
        int64_t minRows, bands;
    };
    const Case cases[] = {{0, 4, 8, 0},     {1, 4, 8, 1},   {7, 4, 8, 1},    {17, 4, 8, 3},   {436, 4, 8, 16},
                          {436, 4, 32, 14}, {3000, 4, 8, 16}, {3000, 1, 8, 4}, {5, 8, 1, 5},    {100, 0, 0, 4}};
    for (const Case& c : cases)
        EXPECT_EQ(xlqpar::RowBandCount(c.n, c.team, c.minRows), c.bands) << c.n << " " << c.team << " " << c.minRows;
    for (int T : kTeams) {
        for (int64_t n : {1, 5, 37, 436, 1001}) {
            const int64_t bands = xlqpar::RowBandCount(n, T, 8);
            std::vector<std::atomic<int>> rows((size_t)n), seen((size_t)bands);
            for (auto& x : rows) x.store(0);
            for (auto& x : seen) x.store(0);
            std::atomic<int> bad{0};
            EXPECT_TRUE(xlqpar::ParallelForRowBands(T, n, bands, [&](int64_t b, int64_t b0, int64_t b1, int m) {
                if (m < 0 || m >= T || b0 != n * b / bands || b1 != n * (b + 1) / bands || b1 <= b0) bad.fetch_add(1);
                seen[(size_t)b].fetch_add(1);
                for (int64_t y = b0; y < b1; ++y) rows[(size_t)y].fetch_add(1);
            }));
            EXPECT_EQ(bad.load(), 0) << "T " << T << " n " << n;
            for (auto& x : seen) ASSERT_EQ(x.load(), 1) << "T " << T << " n " << n;
            for (auto& x : rows) ASSERT_EQ(x.load(), 1) << "T " << T << " n " << n;
        }
    }
}

// The chunked team loop inside a team body visits every index once whichever members ask;
// outside any team the caller runs the whole range.
TEST(ParallelForTest, TeamLoopChunkedSharesTheRange) {
    for (int T : kTeams) {
        for (Range r : kRanges) {
            const size_t n = (size_t)(r.end - r.begin);
            std::vector<std::atomic<int>> v(n);
            for (auto& x : v) x.store(0);
            EXPECT_TRUE(xlqpar::ParallelRegion(T, [&](int, int) {
                xlqpar::TeamLoopChunked(r.begin, r.end, [&](int64_t i) { v[(size_t)(i - r.begin)].fetch_add(1); });
            }));
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(v[i].load(), 1) << "T " << T << " index " << i;
        }
    }
    int64_t sum = 0;
    xlqpar::TeamLoopChunked(0, 10, [&](int64_t i) { sum += i; });
    EXPECT_EQ(sum, 45);
}

// A helper runs a caller's member at the caller's nice value when that is a raised
// priority (below the helper's own), and never takes a caller's lowered one. Raising a
// thread's priority needs a privilege: without it the caller keeps its value and the
// helpers theirs.
TEST(ParallelForTest, HelpersTakeTheCallersRaisedPriority) {
    auto niceOf = [] { return getpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid)); };
    // Nice value each member ran at, and whether some member ran off the caller.
    auto run = [&](std::vector<int>* helperNice, int* callerNice) {
        std::mutex mu;
        std::condition_variable cv;
        bool other = false;
        const std::thread::id caller = std::this_thread::get_id();
        xlqpar::ParallelRegion(4, [&](int m, int) {
            // Long members: member 0 waits for a helper.
            RunAsLongMember();
            const int v = niceOf();
            std::unique_lock<std::mutex> lk(mu);
            if (std::this_thread::get_id() != caller) {
                other = true;
                helperNice->push_back(v);
                cv.notify_all();
            } else {
                *callerNice = v;
            }
            if (m == 0) cv.wait_for(lk, std::chrono::seconds(60), [&] { return other; });
        });
    };
    std::thread t([&] {
        const int base = niceOf();
        const bool raised = setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), base - 3) == 0;
        // (The caller need not run a member itself: kUnset then.)
        const int kUnset = 99;
        std::vector<int> helpers;
        int callerNice = kUnset;
        run(&helpers, &callerNice);
        ASSERT_FALSE(helpers.empty());
        EXPECT_TRUE(callerNice == kUnset || callerNice == (raised ? base - 3 : base)) << callerNice;
        if (raised) {
            for (int v : helpers) EXPECT_EQ(v, base - 3);
        }
        // A lowered priority on the caller stays its own.
        ASSERT_EQ(setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), base + 4), 0);
        helpers.clear();
        callerNice = kUnset;
        run(&helpers, &callerNice);
        ASSERT_FALSE(helpers.empty());
        EXPECT_TRUE(callerNice == kUnset || callerNice == base + 4) << callerNice;
        EXPECT_EQ(niceOf(), base + 4);
        for (int v : helpers) EXPECT_LE(v, base);
    });
    t.join();
}

// A caller confined to one CPU runs every member itself (no helper would have a CPU of
// its own), and with two CPUs at most one helper runs its members at a time.
TEST(ParallelForTest, HelpersNoMoreThanTheCallersCpus) {
    std::thread t([] {
        cpu_set_t all;
        CPU_ZERO(&all);
        ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
        std::vector<int> cpus;
        for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
            if (CPU_ISSET(c, &all)) cpus.push_back(c);
        ASSERT_FALSE(cpus.empty());
        for (size_t k = 1; k <= cpus.size(); ++k) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (size_t i = 0; i < k; ++i) CPU_SET(cpus[i], &set);
            ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
            const std::thread::id caller = std::this_thread::get_id();
            std::atomic<int> offCaller{0}, running{0}, mostOff{0};
            std::atomic<int> seen{0};
            EXPECT_TRUE(xlqpar::ParallelRegion(8, [&](int, int) {
                seen.fetch_add(1);
                if (std::this_thread::get_id() == caller) return;
                offCaller.fetch_add(1);
                const int now = running.fetch_add(1) + 1;
                int m = mostOff.load();
                while (now > m && !mostOff.compare_exchange_weak(m, now)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                running.fetch_sub(1);
            }));
            EXPECT_EQ(seen.load(), 8);
            if (k == 1) {
                EXPECT_EQ(offCaller.load(), 0);
            }
            EXPECT_LE(mostOff.load(), (int)k - 1) << k << " CPUs";
        }
    });
    t.join();
}

// The first `count` CPUs the calling thread may use.
std::vector<int> FirstCpus(size_t count) {
    cpu_set_t all;
    CPU_ZERO(&all);
    EXPECT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < count; ++c)
        if (CPU_ISSET(c, &all)) cpus.push_back(c);
    return cpus;
}

cpu_set_t SetOf(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    return set;
}

// Helpers run a caller's members on its CPUs other than the one it called from: on two
// CPUs, a helper's CPU set is the one CPU the caller was not on. Each member on the caller
// waits for a helper to run one; the members are long ones, which a helper never leaves to
// the caller.
TEST(ParallelForTest, HelpersRunOffTheCallersCpu) {
    const std::vector<int> two = FirstCpus(2);
    ASSERT_GE(two.size(), 2u) << "this case needs two CPUs the process may use (CI machines have two)";
    std::thread t([&] {
        const cpu_set_t both = SetOf(two);
        ASSERT_EQ(sched_setaffinity(0, sizeof(both), &both), 0);
        const std::thread::id caller = std::this_thread::get_id();
        std::mutex mu;
        std::condition_variable cv;
        bool other = false;
        cpu_set_t helperSet;
        CPU_ZERO(&helperSet);
        xlqpar::ParallelRegion(4, [&](int, int) {
            RunAsLongMember();
            std::unique_lock<std::mutex> lk(mu);
            if (std::this_thread::get_id() != caller) {
                if (!other) {
                    EXPECT_EQ(sched_getaffinity(0, sizeof(helperSet), &helperSet), 0);
                }
                other = true;
                cv.notify_all();
                return;
            }
            cv.wait_for(lk, std::chrono::seconds(60), [&] { return other; });
        });
        ASSERT_TRUE(other);
        EXPECT_EQ(CPU_COUNT(&helperSet), 1);
        cpu_set_t inBoth;
        CPU_AND(&inBoth, &helperSet, &both);
        EXPECT_TRUE(CPU_EQUAL(&inBoth, &helperSet));
    });
    t.join();
}

// Where a helper runs a member, as a table over eight CPUs: it stays on the CPU it woke on
// when that one is free, else takes the first free CPU of the call's set (not one another
// helper runs a member on, not one a caller is on), -1 when none is; a short member is
// taken only on a free CPU and otherwise left to the caller.
TEST(ParallelForTest, HelperCpuChoice) {
    struct Case {
        const char* name;
        unsigned set, callers, taken;  // bit c: CPU c
        int here;
        int64_t memberNs;
        int expect;
    };
    const int64_t kLong = xlqpar::kMoveMemberNs, kShort = xlqpar::kMoveMemberNs - 1;
    const int kLeave = xlqpar::kLeaveToCaller;
    const Case cases[] = {
        {"woken on a free CPU of the set", 0xE0, 0x10, 0x00, 6, kLong, 6},
        {"woken beside another helper", 0xE0, 0x10, 0x40, 6, kLong, 5},
        {"woken beside a caller", 0xEE, 0x11, 0x00, 4, kLong, 1},
        {"woken outside the set", 0xE0, 0x10, 0x20, 2, kLong, 6},
        {"member time not known yet", 0xE0, 0x10, 0x40, 6, -1, 5},
        {"every CPU of the set taken", 0xE0, 0x10, 0xE0, 5, kLong, -1},
        {"the only free CPU has a caller", 0x60, 0x20, 0x40, 6, kLong, -1},
        {"not on a known CPU", 0xE0, 0x10, 0x20, -1, kLong, 6},
        {"short member on a free CPU", 0xE0, 0x10, 0x40, 5, kShort, 5},
        {"short member beside another helper", 0xE0, 0x10, 0x40, 6, kShort, kLeave},
        {"short member beside a caller", 0xF0, 0x10, 0x00, 4, kShort, kLeave},
        {"short member outside the set", 0xE0, 0x10, 0x00, 2, kShort, kLeave},
        {"short member, not on a known CPU", 0xE0, 0x10, 0x20, -1, kShort, -1},
    };
    for (const Case& c : cases) {
        bool set[8], callers[8];
        unsigned short taken[8];
        for (int k = 0; k < 8; ++k) {
            set[k] = (c.set >> k) & 1;
            callers[k] = (c.callers >> k) & 1;
            taken[k] = (c.taken >> k) & 1;
        }
        EXPECT_EQ(xlqpar::PickHelperCpu(set, callers, taken, 8, c.here, c.memberNs), c.expect) << c.name;
    }
}

// Long members on helpers run on CPUs of their own: with a thread of the lowest priority
// keeping each of the caller's other CPUs busy (no CPU is idle, so the scheduler queues
// woken helpers wherever it likes), each helper runs its member held to the one CPU it is
// on, the helpers of one call end on different CPUs of the caller's set, and a helper is
// back on the whole set once it sleeps. (The caller itself is not held to a CPU: the
// scheduler may move it.)
TEST(ParallelForTest, LongMembersRunOnCpusOfTheirOwn) {
    const std::vector<int> cpus = FirstCpus(4);
    ASSERT_GE(cpus.size(), 2u) << "this case needs two CPUs the process may use (CI machines have two)";
    const int n = (int)cpus.size();
    std::thread t([&] {
        const cpu_set_t all = SetOf(cpus);
        ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
        const std::thread::id caller = std::this_thread::get_id();
        for (int round = 0; round < 10; ++round) {
            // Busy threads at nice 19 on every CPU but the one the caller is on.
            std::atomic<bool> stop{false};
            std::vector<std::thread> busy;
            const int callerCpu = sched_getcpu();
            for (int c : cpus) {
                if (c == callerCpu) continue;
                busy.emplace_back([&stop, c] {
                    const cpu_set_t one = SetOf({c});
                    sched_setaffinity(0, sizeof(one), &one);
                    setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), 19);
                    volatile uint64_t x = 0;
                    while (!stop.load(std::memory_order_relaxed)) x = x + 1;
                });
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::vector<int> endCpu(n, -1), allowed(n, 0), tid(n, 0);
            std::vector<char> byHelper(n, 0), onAllowed(n, 0);
            std::atomic<int> started{0};
            xlqpar::ParallelRegion(n, [&](int m, int) {
                started.fetch_add(1);
                const auto t0 = std::chrono::steady_clock::now();
                // Spin for 30 ms and until every member has started, so all run at once (for
                // at most 5 s: a member the caller has yet to reach cannot start meanwhile).
                for (;;) {
                    const auto t = std::chrono::steady_clock::now() - t0;
                    if (t >= std::chrono::seconds(5)) break;
                    if (t >= std::chrono::milliseconds(30) && started.load() >= n) break;
                }
                endCpu[m] = sched_getcpu();
                byHelper[m] = std::this_thread::get_id() != caller;
                cpu_set_t mask;
                CPU_ZERO(&mask);
                if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
                    allowed[m] = CPU_COUNT(&mask);
                    onAllowed[m] = endCpu[m] >= 0 && CPU_ISSET(endCpu[m], &mask);
                }
                tid[m] = (int)syscall(SYS_gettid);
            });
            stop = true;
            for (auto& b : busy) b.join();
            std::vector<int> seen;
            for (int m = 0; m < n; ++m) {
                if (!byHelper[m]) continue;
                seen.push_back(endCpu[m]);
                EXPECT_EQ(allowed[m], 1) << "round " << round << " member " << m;
                EXPECT_TRUE(onAllowed[m]) << "round " << round << " member " << m;
            }
            ASSERT_EQ((int)seen.size(), n - 1) << "round " << round;
            // Going to sleep (after a spin of 25 us for more work), each helper gets the
            // call's helper CPUs back: the caller's set less the caller's CPU at the call.
            for (int m = 0; m < n; ++m) {
                if (!byHelper[m]) continue;
                int count = 0;
                const auto t0 = std::chrono::steady_clock::now();
                do {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    cpu_set_t mask;
                    CPU_ZERO(&mask);
                    ASSERT_EQ(sched_getaffinity((pid_t)tid[m], sizeof(mask), &mask), 0);
                    count = CPU_COUNT(&mask);
                } while (count != n - 1 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(2));
                ASSERT_EQ(count, n - 1) << "round " << round << " member " << m;
            }
            for (size_t a = 0; a < seen.size(); ++a) {
                EXPECT_TRUE(seen[a] >= 0 && CPU_ISSET(seen[a], &all)) << "round " << round;
                for (size_t b = a + 1; b < seen.size(); ++b) EXPECT_NE(seen[a], seen[b]) << "round " << round;
            }
        }
    });
    t.join();
}

// Two callers on the same two CPUs share them: while both have members left no helper
// joins (each caller already has a CPU), and never more than one helper runs members of
// either, where a team each would put four threads on the two CPUs.
TEST(ParallelForTest, CallersOnTheSameCpusShareThem) {
    const std::vector<int> two = FirstCpus(2);
    ASSERT_GE(two.size(), 2u) << "this case needs two CPUs the process may use (CI machines have two)";
    std::atomic<int> running{0}, most{0}, members{0};
    auto call = [&] {
        const cpu_set_t both = SetOf(two);
        ASSERT_EQ(sched_setaffinity(0, sizeof(both), &both), 0);
        const std::thread::id caller = std::this_thread::get_id();
        EXPECT_TRUE(xlqpar::ParallelRegion(8, [&](int, int) {
            members.fetch_add(1);
            if (std::this_thread::get_id() != caller) {
                const int now = running.fetch_add(1) + 1;
                int m = most.load();
                while (now > m && !most.compare_exchange_weak(m, now)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                running.fetch_sub(1);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }));
    };
    for (int round = 0; round < 3; ++round) {
        std::thread a(call), b(call);
        a.join();
        b.join();
    }
    EXPECT_EQ(members.load(), 3 * 2 * 8);
    EXPECT_LE(most.load(), 1);
}

// A caller never waits for helpers that are busy elsewhere: with every helper that may
// run on its CPUs held inside another caller's members, a second caller on the same CPUs
// runs all of its members itself and returns while they are still held. The first caller's
// members are long ones, which a helper never leaves to the caller.
TEST(ParallelForTest, CallerDoesNotWaitForBusyHelpers) {
    const std::vector<int> cpus = FirstCpus(4);
    ASSERT_GE(cpus.size(), 2u) << "this case needs two CPUs the process may use (CI machines have two)";
    const cpu_set_t set = SetOf(cpus);
    const int want = (int)cpus.size() - 1;  // helpers a caller on these CPUs may have
    std::mutex mu;
    std::condition_variable cv;
    int held = 0;
    bool release = false, secondDone = false;
    std::thread first([&] {
        ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
        const std::thread::id caller = std::this_thread::get_id();
        xlqpar::ParallelRegion(want + 1, [&](int, int) {
            RunAsLongMember();
            std::unique_lock<std::mutex> lk(mu);
            if (std::this_thread::get_id() == caller) {
                // The caller holds its own member until the second caller is done too.
                cv.wait_for(lk, std::chrono::seconds(60), [&] { return release; });
                return;
            }
            ++held;
            cv.notify_all();
            cv.wait_for(lk, std::chrono::seconds(60), [&] { return release; });
        });
    });
    {
        std::unique_lock<std::mutex> lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return held == want; }))
            << "the first caller's helpers did not start";
    }
    std::atomic<int> offSecond{0}, ran{0};
    std::thread second([&] {
        ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
        const std::thread::id caller = std::this_thread::get_id();
        xlqpar::ParallelForChunked(4, 0, 1000, [&](int64_t, int) {
            ran.fetch_add(1);
            if (std::this_thread::get_id() != caller) offSecond.fetch_add(1);
        });
        std::lock_guard<std::mutex> lk(mu);
        secondDone = true;
        cv.notify_all();
    });
    bool finished = false;
    {
        std::unique_lock<std::mutex> lk(mu);
        finished = cv.wait_for(lk, std::chrono::seconds(60), [&] { return secondDone; });
        release = true;
        cv.notify_all();
    }
    second.join();
    first.join();
    EXPECT_TRUE(finished) << "the second caller waited for a held helper";
    EXPECT_EQ(ran.load(), 1000);
    EXPECT_EQ(offSecond.load(), 0);
}

// Calls of a small loop or region made at most while waiting for ten of them to run on the
// caller alone.
constexpr int kSmallCallBound = 200;

// Rows of the small-loop cases: the runtime's memo with each call site's key in its own slot, and
// with every key forced into one slot, as when two call sites' keys share a slot (which their
// code addresses, moved by address randomisation, make happen in some runs): each call site
// must still be remembered.
struct MemoSlotRow {
    const char* what;
    int slot;  // for SetMemoSlotForTest
};
const MemoSlotRow kMemoSlotRows[] = {{"each key in its own memo slot", -1}, {"every key in memo slot 5", 5}};

// Holds the memo slot a row forces while a case runs (a failed assertion gives it back too).
class MemoSlotForRow {
public:
    explicit MemoSlotForRow(const MemoSlotRow& row) { xlqpar::SetMemoSlotForTest(row.slot); }
    ~MemoSlotForRow() { xlqpar::SetMemoSlotForTest(-1); }
    MemoSlotForRow(const MemoSlotForRow&) = delete;
    MemoSlotForRow& operator=(const MemoSlotForRow&) = delete;
};

// Makes `call`, which makes one loop or region call, with the runtime's wait accounting on, and
// says whether the runtime ran that call on the caller alone by its own decision (no helper
// woken): a call whose helpers merely came too late to take a member does not count.
template <class F>
bool RanOnTheCallerAlone(F&& call) {
    xlqpar::TakeWaitAccounting(nullptr, 0);
    xlqpar::SetWaitAccounting(true);
    call();
    xlqpar::SetWaitAccounting(false);
    xlqpar::RegionStats r[2];
    const int n = xlqpar::TakeWaitAccounting(r, 2);
    return n == 1 && r[0].calls == 1 && r[0].inlineCalls == 1;
}

// A loop whose members together take a few microseconds runs on the caller alone once
// the runtime has seen it (no helper woken), while another small loop of another call site
// runs between its calls; when the same call site turns long, it runs alone at most once
// more, then gets helpers again.
TEST(ParallelForTest, SmallLoopWakesNoHelper) {
    const std::thread::id caller = std::this_thread::get_id();
    // With waitForHelper, a member on the caller waits until a helper has run a member, so
    // that the check does not depend on how soon a busy machine starts the helper (bounded
    // wait: a loop that never gets one fails instead of hanging).
    auto loop = [&](int64_t n, bool sleepy, bool waitForHelper = false) {
        std::atomic<int> off{0};
        std::mutex mu;
        std::condition_variable cv;
        bool gaveUp = false;
        xlqpar::ParallelForChunked(4, 0, n, [&](int64_t, int) {
            if (sleepy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::unique_lock<std::mutex> lk(mu);
            if (std::this_thread::get_id() != caller) {
                off.fetch_add(1);
                cv.notify_all();
            } else if (waitForHelper && !gaveUp) {
                gaveUp = !cv.wait_for(lk, std::chrono::seconds(60), [&] { return off.load() > 0; });
            }
        });
        return off.load();
    };
    auto otherLoop = [] { xlqpar::ParallelForStatic(4, 0, 16, [](int64_t, int) {}); };
    ASSERT_GE(FirstCpus(2).size(), 2u) << "this case needs two CPUs the process may use (CI machines have two)";
    for (const MemoSlotRow& row : kMemoSlotRows) {
        SCOPED_TRACE(row.what);
        MemoSlotForRow forced(row);
        // The runtime remembers a call site's work with a rise taken at once and a fall halving
        // the distance: a call that the machine held up (a preempted member) is remembered as
        // long, and the calls after it wake helpers until the halvings bring the memory under
        // the inline bound again (log2 of the hold-up over that bound, about nine calls for
        // 30 ms). So the calls go on until ten after the first have run alone, up to 200 of
        // them: a busy machine delays that, a runtime that never runs a small loop on the caller
        // alone (or forgets it for the other loop) never gets there. A call counts as alone when
        // the runtime ran it on the caller by its own decision and no member ran elsewhere.
        int aloneAfterFirst = 0;
        for (int i = 0; i < kSmallCallBound && aloneAfterFirst < 10; ++i) {
            int off = -1;
            const bool inlined = RanOnTheCallerAlone([&] { off = loop(16, false); });
            if (i > 0 && inlined && off == 0) ++aloneAfterFirst;
            otherLoop();
        }
        EXPECT_GE(aloneAfterFirst, 10);
        // Sixteen iterations of a millisecond each: helpers take part from the second call on.
        loop(16, true);
        for (int i = 1; i < 4; ++i) EXPECT_GT(loop(16, true, true), 0) << "call " << i;
    }
}

// A sized region: run alone on the caller once its recent calls of that size were small, each
// member with its own number; a team loop inside covers its range once whoever runs the
// members; a region of the same call site whose members sleep gets helpers again from its next
// call on.
TEST(ParallelForTest, SmallSizedRegionWakesNoHelper) {
    const std::thread::id caller = std::this_thread::get_id();
    // waitForHelper: as in SmallLoopWakesNoHelper, members on the caller wait (bounded) until a
    // helper has run one, however late a busy machine starts it.
    auto region = [&](int64_t work, bool sleepy, bool waitForHelper = false) {
        std::atomic<int> off{0};
        std::atomic<int> members[4] = {{0}, {0}, {0}, {0}};
        std::mutex mu;
        std::condition_variable cv;
        bool gaveUp = false;
        const bool ok = xlqpar::ParallelRegionSized(4, work, [&](int m, int T) {
            if (m >= 0 && m < 4 && T == 4) members[m].fetch_add(1);
            if (sleepy) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::unique_lock<std::mutex> lk(mu);
            if (std::this_thread::get_id() != caller) {
                off.fetch_add(1);
                cv.notify_all();
            } else if (waitForHelper && !gaveUp) {
                gaveUp = !cv.wait_for(lk, std::chrono::seconds(60), [&] { return off.load() > 0; });
            }
        });
        EXPECT_TRUE(ok);
        for (int m = 0; m < 4; ++m) EXPECT_EQ(members[m].load(), 1) << "member " << m;
        return off.load();
    };
    auto teamLoop = [&](int call) {
        std::vector<std::atomic<int>> seen(64);
        xlqpar::ParallelRegionSized(4, 64, [&](int, int) {
            xlqpar::TeamLoopChunked(0, 64, [&](int64_t i) { seen[(size_t)i].fetch_add(1); });
        });
        for (size_t k = 0; k < seen.size(); ++k) ASSERT_EQ(seen[k].load(), 1) << "call " << call << " index " << k;
    };
    ASSERT_GE(FirstCpus(2).size(), 2u) << "this case needs two CPUs the process may use (CI machines have two)";
    for (const MemoSlotRow& row : kMemoSlotRows) {
        SCOPED_TRACE(row.what);
        MemoSlotForRow forced(row);
        // As in SmallLoopWakesNoHelper: calls until ten after the first have run alone (the
        // team loop's region, another call site, runs between them).
        int aloneAfterFirst = 0;
        for (int i = 0; i < kSmallCallBound && aloneAfterFirst < 10; ++i) {
            int off = -1;
            const bool inlined = RanOnTheCallerAlone([&] { off = region(1000, false); });
            if (i > 0 && inlined && off == 0) ++aloneAfterFirst;
            teamLoop(i);
        }
        EXPECT_GE(aloneAfterFirst, 10);
        // The same call site with 2 ms members (another size): helpers take part from the second
        // call.
        region(1000000, true);
        for (int i = 1; i < 4; ++i) EXPECT_GT(region(1000000, true, true), 0) << "call " << i;
    }
}

// The wait accounting records each call site once with its calls and members, only while
// it is on, and is cleared by taking it.
TEST(ParallelForTest, WaitAccountingRecordsEachCallSite) {
    auto region = [] { xlqpar::ParallelRegion(4, [](int, int) {}); };
    auto loop = [] { xlqpar::ParallelForChunked(4, 0, 100, [](int64_t, int) {}); };
    xlqpar::TakeWaitAccounting(nullptr, 0);
    region();
    xlqpar::SetWaitAccounting(true);
    for (int i = 0; i < 3; ++i) region();
    for (int i = 0; i < 2; ++i) loop();
    xlqpar::SetWaitAccounting(false);
    loop();
    xlqpar::RegionStats r[4];
    ASSERT_EQ(xlqpar::TakeWaitAccounting(r, 4), 2);
    int64_t calls[2] = {r[0].calls, r[1].calls};
    if (calls[0] < calls[1]) std::swap(calls[0], calls[1]);
    EXPECT_EQ(calls[0], 3);
    EXPECT_EQ(calls[1], 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(r[i].members, 4 * r[i].calls);
        EXPECT_LE(r[i].helperMembers, r[i].members);
        EXPECT_LE(r[i].inlineCalls, r[i].calls);
        EXPECT_GE(r[i].callerWaitNs, 0);
        EXPECT_LE(r[i].maxCallerWaitNs, r[i].callerWaitNs);
        EXPECT_LE(r[i].callerWaitNs, r[i].wallNs);
        EXPECT_GE(r[i].claimDelayNs, 0);
    }
    EXPECT_GE(r[0].callerWaitNs, r[1].callerWaitNs);  // largest wait first
    EXPECT_EQ(xlqpar::TakeWaitAccounting(r, 4), 0);
}

// A member that throws: the call reports it, the other members still run, nothing
// escapes, and the pool keeps working.
TEST(ParallelForTest, ThrowingMemberIsReported) {
    for (int T : {1, 4}) {
        std::atomic<int> ran{0};
        const bool ok = xlqpar::ParallelRegion(T, [&](int m, int) {
            ran.fetch_add(1);
            if (m == T - 1) throw std::runtime_error("member failed");
        });
        EXPECT_FALSE(ok);
        EXPECT_EQ(ran.load(), T);
    }
    std::atomic<int> ran{0};
    EXPECT_TRUE(xlqpar::ParallelRegion(4, [&](int, int) { ran.fetch_add(1); }));
    EXPECT_EQ(ran.load(), 4);
}

// Member m of a team of T owns the same indices as OpenMP thread m under schedule(static).
TEST(ParallelForOmpTest, StaticPartitionMatchesOpenMP) {
    for (int T : kTeams) {
        for (Range r : kRanges) {
            const int64_t n = r.end - r.begin;
            std::vector<int> ompOwner((size_t)n, -1);
            int ompTeam = 0;
#pragma omp parallel num_threads(T)
            {
#pragma omp single
                ompTeam = omp_get_num_threads();
#pragma omp for schedule(static)
                for (int64_t i = r.begin; i < r.end; ++i) ompOwner[(size_t)(i - r.begin)] = omp_get_thread_num();
            }
            ASSERT_EQ(ompTeam, T) << "OpenMP gave a smaller team";
            std::vector<int> owner, visits;
            RecordStatic(T, r, &owner, &visits);
            EXPECT_EQ(owner, ompOwner) << "T " << T << " range " << r.begin << ".." << r.end;
        }
    }
}

// The default team follows the calling thread's OpenMP limit.
TEST(ParallelForOmpTest, DefaultTeamFollowsThreadLimit) {
    const int saved = omp_get_max_threads();
    for (int T : {1, 3, 4}) {
        omp_set_num_threads(T);
        EXPECT_EQ(xlqpar::DefaultTeamSize(), T);
    }
    omp_set_num_threads(saved);
}

// Inside an OpenMP team a loop runs on that thread alone, as a nested region would.
TEST(ParallelForOmpTest, InsideOpenMPRegionRunsInline) {
    std::atomic<int> foreign{0};
#pragma omp parallel num_threads(2)
    {
        const std::thread::id me = std::this_thread::get_id();
        xlqpar::ParallelForStatic(4, 0, 100, [&](int64_t, int) {
            if (std::this_thread::get_id() != me) foreign.fetch_add(1);
        });
    }
    EXPECT_EQ(foreign.load(), 0);
}

// After fork the child has only the forking thread: its loops still complete, on
// helpers of its own. Each fork follows a loop at once, while the parent's helpers are
// between their spin and their sleep (when they take the pool's lock), so a lock held
// across the fork would leave the child waiting for good. (_exit: other objects of the
// test program own threads of the parent that the child cannot join.)
TEST(ParallelForForkTest, ChildProcessLoopsComplete) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> warm{0};
        xlqpar::ParallelRegion(4, [&](int, int) { warm.fetch_add(1); });
        ASSERT_GE(xlqpar::HelperCount(), 1);
        if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(20 * round));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(20);  // a child stuck on a lock ends instead of hanging the test
            std::vector<int> v(1000, 0);
            bool ok = xlqpar::ParallelForStatic(4, 0, 1000, [&](int64_t i, int) { v[(size_t)i] += 1; });
            ok = ok && xlqpar::ParallelForDynamic(8, 0, 1000, 7, [&](int64_t i, int) { v[(size_t)i] += 1; });
            for (int x : v) ok = ok && x == 2;
            _exit(ok ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "round " << round;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
    }
}
