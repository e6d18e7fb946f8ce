// The library's parallel-loop runtime: a lazily started pool of helper threads that
// lives as long as the library, and loop forms built on it.
//
// A call names a team size T and runs the members 0..T-1 of that team. The calling
// thread works too: it claims every member no helper has started yet, so a call
// always completes even when no helper thread can be started or all helpers are busy
// with other callers' loops. Member m always gets the same part of the work whoever
// runs it, so per-member scratch and any order-dependent result do not depend on how
// many threads actually took part.
//
// Waiting (helpers for work, callers for the members still running) is a short
// bounded spin followed by blocking, so a descheduled member never keeps its team
// spinning. Several threads may call at the same time; a call made from inside a
// member (or from inside an OpenMP parallel region) runs its members inline, one
// after the other, on the calling thread. No exception leaves a call. A helper takes the
// CPU set of the caller whose member it runs, and its nice value when that is below the
// helper's own (a raised priority), as a team started by the caller itself would have.
// At most one fewer helpers than the caller's CPUs run a call's members at a time (none
// for a caller confined to one CPU), and callers on the same CPUs (the render's threads)
// share them: helpers are taken only while the callers with listed calls and the helpers
// running their members leave one of those CPUs free. A team thus does not wait for a
// member that has no CPU to run on. Helpers run on the caller's CPUs other than the one
// the caller is on when it calls, so a helper woken on a busy machine is not queued
// behind its own caller, and a helper running a member that is not known to be short
// holds to a CPU of that set on which no other helper's member and no caller runs
// (PickHelperCpu).
#ifndef FUSE_CORE_PARALLELFOR_H
#define FUSE_CORE_PARALLELFOR_H

#include <stdint.h>

#include <atomic>
#include <type_traits>

namespace xlqpar {

// The team size a loop uses when it names none: the calling thread's OpenMP thread
// limit (omp_set_num_threads / OMP_NUM_THREADS), at least 1.
int DefaultTeamSize();

// The block of n items member m of a team of T gets under a static schedule without
// a chunk size: the first n % T members get one item more than the others.
void StaticBlock(int64_t n, int T, int m, int64_t* first, int64_t* count);

// Member function of a team: the member number and the team size.
typedef void (*TeamFn)(void* ctx, int member, int team);

// Runs fn(ctx, m, team) for every m in 0..team-1 and returns when all have finished.
// team < 1 reads as 1. False when a member ended by an exception (which is caught and
// logged); the other members still run.
bool RunTeam(int team, TeamFn fn, void* ctx);

// RunTeam for a loop of `iterations` iterations shared out by its members (the loop forms
// below). Per call site and iteration count the runtime remembers how long the members
// ran in all; a loop whose recent calls all took less than a helper's wake-up costs runs
// its members on the caller alone, waking no helper. Results are those of any other
// placement of the members.
bool RunLoopTeam(int team, TeamFn fn, void* ctx, int64_t iterations);

// Number of helper threads started so far (for tests and diagnostics).
int HelperCount();

// Test hook: while `slot` is in 0..1023, the work of every call site is remembered in that one
// slot of the runtime's memo, as that of call sites whose keys share a slot is; -1 (or any
// other value) gives each key its own slot again.
void SetMemoSlotForTest(int slot);

// Wait accounting, a diagnostic switch (off by default; it costs a clock read or two per
// call when on). While on, every call that may use helpers is recorded under its member
// function (one per call site of the loop forms below): how long the caller waited for
// members still running on helpers after it ran out of members to claim, how long helpers
// took to claim members after the call was published, and who ran the members.
struct RegionStats {
    const void* fn;             // the call's member function (a code address, for symbolising)
    int64_t calls;              // calls recorded
    int64_t inlineCalls;        // of which ran every member on the caller without helpers
    int64_t members;            // members run in all
    int64_t helperMembers;      // of which by helpers
    int64_t wallNs;             // sum of the calls' wall time
    int64_t callerWaitNs;       // sum of the caller's waits for helpers' members
    int64_t maxCallerWaitNs;    // longest such wait
    int64_t claimDelayNs;       // sum over helper-run members of the time from publish to claim
    int64_t maxClaimDelayNs;    // longest such delay
};
void SetWaitAccounting(bool on);
// Copies up to `max` recorded regions to `out` (largest caller wait first), clears the
// record and returns how many regions it held.
int TakeWaitAccounting(RegionStats* out, int max);

// Where a helper runs a member: the runtime's rule, open for tests. The flag arrays are
// indexed by CPU number below `cpuCount`: `helperCpus`, the CPUs the call's helpers may
// use; `callerOn`, CPUs a caller with a listed call is on; `taken`, how many helpers run
// a member on each. A CPU is free when it is a helper CPU with neither. The helper, woken
// by the scheduler on CPU `here` (-1: not known), keeps `here` when it is free and takes
// the first free CPU otherwise, holding to it for the member's time; -1 when none is free
// (it then runs on the whole set). (With no idle CPU, the scheduler queues a woken helper
// beside another render thread, where both run at half speed until a balancing pass
// milliseconds later, rather than on a CPU that a thread of lower priority keeps busy,
// which the helper takes at once.) A member known to run for less than `kMoveMemberNs`
// (`memberNs` >= 0) is not worth a move: the helper takes it only on a free `here`, and
// otherwise leaves it to the caller (`kLeaveToCaller`), which runs every member nobody
// has claimed.
constexpr int64_t kMoveMemberNs = 200000;
constexpr int kLeaveToCaller = -2;
inline bool IsShortMember(int64_t memberNs) { return memberNs >= 0 && memberNs < kMoveMemberNs; }
int PickHelperCpu(const bool* helperCpus, const bool* callerOn, const unsigned short* taken, int cpuCount,
                  int here, int64_t memberNs);

// Member number and team size of the calling thread: those of the member it is running,
// else those of the OpenMP team it belongs to, else 0 and 1. For bodies that are handed
// only a shared record and find their part of the work from their member number.
int CurrentMember();
int CurrentTeam();

// The shared chunk counter of the team the calling member belongs to, for one loop of
// [begin, end) in chunks of `chunk` that every member of the team runs (a worksharing
// loop with a dynamic schedule). Null outside a team of this runtime.
class ChunkCounter;
ChunkCounter* CurrentTeamCounter(int64_t begin, int64_t end, int64_t chunk);

// Hands out the chunks of [begin, end) in order to whichever member asks next, for
// loops whose iterations may run on any member (a dynamic schedule).
class ChunkCounter {
public:
    ChunkCounter(int64_t begin, int64_t end, int64_t chunk)
        : m_next(begin), m_end(end), m_chunk(chunk < 1 ? 1 : chunk) {}
    ChunkCounter(const ChunkCounter&) = delete;
    ChunkCounter& operator=(const ChunkCounter&) = delete;

    // The next chunk [*b, *e); false when none is left.
    bool Next(int64_t* b, int64_t* e) {
        if (m_next.load(std::memory_order_relaxed) >= m_end) return false;
        const int64_t s = m_next.fetch_add(m_chunk, std::memory_order_relaxed);
        if (s >= m_end) return false;
        *b = s;
        *e = (m_end - s < m_chunk) ? m_end : s + m_chunk;
        return true;
    }

private:
    std::atomic<int64_t> m_next;
    const int64_t m_end;
    const int64_t m_chunk;
};

namespace detail {
template <class F>
void CallMember(void* ctx, int member, int team) {
    (*static_cast<F*>(ctx))(member, team);
}
}  // namespace detail

// Inside a team body: runs f(i) for every i in [begin, end), the iterations shared out
// in chunks among the members of the calling thread's team as they ask. Every member of
// the team must call it once, with the same range (one such loop per team run). Inside
// an OpenMP team each thread takes its static block; outside any team the whole range
// runs on the caller.
template <class F>
void TeamLoopDynamic(int64_t begin, int64_t end, int64_t chunk, F&& f) {
    if (end <= begin) return;
    ChunkCounter* counter = CurrentTeamCounter(begin, end, chunk);
    if (counter != nullptr) {
        int64_t b = 0, e = 0;
        while (counter->Next(&b, &e))
            for (int64_t i = b; i < e; ++i) f(i);
        return;
    }
    int64_t first = 0, count = 0;
    StaticBlock(end - begin, CurrentTeam(), CurrentMember(), &first, &count);
    for (int64_t i = begin + first; i < begin + first + count; ++i) f(i);
}

// Runs f(member, team) for member 0..team-1 (a parallel region).
template <class F>
bool ParallelRegion(int team, F&& f) {
    using Fn = typename std::remove_reference<F>::type;
    return RunTeam(team, &detail::CallMember<Fn>, const_cast<void*>(static_cast<const void*>(&f)));
}

// ParallelRegion for a region whose work grows with `work` (rows, samples: any measure that
// is the same for calls of the same size). Per call site and size the runtime remembers how
// long the members ran in all, and a region whose recent calls were all shorter than a
// helper's wake-up runs its members on the caller alone, one after the other, waking no
// helper (as the sized loop forms below do). Member m runs with the same number either way,
// so the results are those of any other placement. work < 1 reads as an unsized region.
template <class F>
bool ParallelRegionSized(int team, int64_t work, F&& f) {
    using Fn = typename std::remove_reference<F>::type;
    return RunLoopTeam(team, &detail::CallMember<Fn>, const_cast<void*>(static_cast<const void*>(&f)),
                       work > 0 ? work : 0);
}

// Runs f(i, member) for every i in [begin, end), member m taking the same contiguous
// block as under OpenMP's schedule(static).
template <class F>
bool ParallelForStatic(int team, int64_t begin, int64_t end, F&& f) {
    if (end <= begin) return true;
    const int64_t n = end - begin;
    auto body = [&](int m, int T) {
        int64_t first = 0, count = 0;
        StaticBlock(n, T, m, &first, &count);
        for (int64_t i = begin + first; i < begin + first + count; ++i) f(i, m);
    };
    return RunLoopTeam(team, &detail::CallMember<decltype(body)>, &body, n);
}

// Runs f(i, member) for every i in [begin, end), in chunks of `chunk` iterations handed
// to the members as they ask (OpenMP's schedule(dynamic, chunk)).
template <class F>
bool ParallelForDynamic(int team, int64_t begin, int64_t end, int64_t chunk, F&& f) {
    if (end <= begin) return true;
    ChunkCounter counter(begin, end, chunk);
    auto body = [&](int m, int) {
        int64_t b = 0, e = 0;
        while (counter.Next(&b, &e))
            for (int64_t i = b; i < e; ++i) f(i, m);
    };
    return RunLoopTeam(team, &detail::CallMember<decltype(body)>, &body, end - begin);
}

// Chunk size for n independent iterations shared out on demand by a team of `team`:
// about eight chunks per member, at least one iteration each.
inline int64_t BalancedChunk(int64_t n, int team) {
    const int64_t per = (int64_t)(team < 1 ? 1 : team) * 8;
    return n > per ? (n + per - 1) / per : 1;
}

// Runs f(i, member) for every i in [begin, end) of a loop whose iterations are
// independent of one another (each writes only its own outputs), in chunks of about
// n / (8 x team) iterations handed to the members as they ask: a member that is
// descheduled or slowed down holds back one small chunk, not a whole block, and the
// others take on the rest. The results are those of any other partition.
template <class F>
bool ParallelForChunked(int team, int64_t begin, int64_t end, F&& f) {
    if (end <= begin) return true;
    return ParallelForDynamic(team, begin, end, BalancedChunk(end - begin, team), f);
}

}  // namespace xlqpar

namespace xlqpar {

// Inside a team body: TeamLoopDynamic over [begin, end) of independent iterations, in chunks
// of about n / (8 x team) iterations for the calling thread's team (at least one): a member
// that is descheduled holds back one small chunk, not a fixed block, and the others take on
// the rest. The same rules hold (every member may call it, one such loop per team run;
// outside a team of this runtime each thread of an OpenMP team takes its static block, and
// outside any team the caller runs the whole range).
template <class F>
void TeamLoopChunked(int64_t begin, int64_t end, F&& f) {
    if (end <= begin) return;
    TeamLoopDynamic(begin, end, BalancedChunk(end - begin, CurrentTeam()), f);
}

// Number of contiguous row bands ParallelForRowBands cuts n rows into for a team of `team`:
// about four per member, each at least minRows rows (for band bodies that pay a start-up
// cost per band, such as filling a running window), never more than n; 0 when n < 1.
inline int64_t RowBandCount(int64_t n, int team, int64_t minRows) {
    if (n < 1) return 0;
    const int64_t per = (int64_t)(team < 1 ? 1 : team) * 4;
    int64_t rows = (n + per - 1) / per;
    if (rows < minRows) rows = minRows;
    if (rows < 1) rows = 1;
    return (n + rows - 1) / rows;
}

// Runs f(band, begin, end, member) for every band of `bands` contiguous bands of [0, n), band
// b being [n b / bands, n (b + 1) / bands), the bands handed to the members of a team of
// `team` as they ask: a descheduled member holds back one band, not a fixed share of the
// rows. Scratch per member is indexed by `member` (below the team size), scratch per band by
// `band`.
template <class F>
bool ParallelForRowBands(int team, int64_t n, int64_t bands, F&& f) {
    if (n < 1 || bands < 1) return true;
    if (bands > n) bands = n;
    return ParallelForDynamic(team, 0, bands, 1, [&](int64_t b, int member) {
        f(b, n * b / bands, n * (b + 1) / bands, member);
    });
}

}  // namespace xlqpar

#endif  // FUSE_CORE_PARALLELFOR_H
