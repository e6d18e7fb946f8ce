/*
 * Implements mutexes, condition variables, threads and a count-down latch as records whose
 * operations are function pointers, installed by a create call and cleared by close or destroy. A
 * cleared pointer marks a record that was never created or was closed. Each record goes through
 * construct (zero it and keep the heap), then create, then use, then close or destroy. The
 * recursive mutex and every condition variable live in storage taken from that heap, while the
 * spin-lock word and the thread handle are held inline. The latch combines one recursive mutex,
 * one condition variable and an atomic counter.
 */
#include "motion/common/ComSync.h"

#include <errno.h>
#include <string.h>
#include <time.h>

namespace {

// ---- kind 0: recursive system mutex ----
uint32_t sysTryLock(ComMutex* m, uint32_t* acquired) {
    int r = pthread_mutex_trylock(static_cast<pthread_mutex_t*>(m->storage.ptr));
    if (r == 0) {
        *acquired = 1;
        return COM_OK;
    }
    *acquired = 0;
    // EBUSY means another thread holds the mutex, a normal outcome reported as COM_OK with
    // acquired 0; any other error code becomes COM_E_SYSTEM.
    return r == EBUSY ? COM_OK : COM_E_SYSTEM;
}
uint32_t sysLock(ComMutex* m) {
    return pthread_mutex_lock(static_cast<pthread_mutex_t*>(m->storage.ptr)) == 0 ? COM_OK : COM_E_SYSTEM;
}
uint32_t sysUnlock(ComMutex* m) {
    return pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m->storage.ptr)) == 0 ? COM_OK : COM_E_SYSTEM;
}
uint32_t sysDestroy(ComMutex* m) {
    // The heap block is freed only after pthread_mutex_destroy succeeds, so a failed destroy
    // leaves the storage and pointer in place.
    if (pthread_mutex_destroy(static_cast<pthread_mutex_t*>(m->storage.ptr)) != 0) return COM_E_SYSTEM;
    ComHeap_free(m->heap, m->storage.ptr);
    m->storage.ptr = nullptr;
    return COM_OK;
}

// ---- kind 1: spin lock (test-and-test-and-set, never sleeps) ----
uint32_t spinTryLock(ComMutex* m, uint32_t* acquired) {
    uint32_t expected = 0;
    *acquired = 0;
    // The relaxed load skips the atomic exchange when the word is visibly held. The strong
    // compare-exchange keeps a single attempt from failing spuriously and reporting a free lock as
    // taken. Acquire ordering on success pairs with the release store in spinUnlock.
    if (__atomic_load_n(&m->storage.word, __ATOMIC_RELAXED) == 0 &&
        __atomic_compare_exchange_n(&m->storage.word, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        *acquired = 1;
    return COM_OK;
}
uint32_t spinLock(ComMutex* m) {
    for (;;) {
        // Spins on plain loads until the word reads 0, so waiting threads do not keep writing the
        // shared word. A spurious failure of the weak compare-exchange only sends the loop back to
        // spinning. No owner or count is kept, so locking again from the holding thread never
        // returns.
        while (__atomic_load_n(&m->storage.word, __ATOMIC_RELAXED) != 0) {
        }
        uint32_t expected = 0;
        if (__atomic_compare_exchange_n(&m->storage.word, &expected, 1u, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
            return COM_OK;
    }
}
uint32_t spinUnlock(ComMutex* m) {
    __atomic_store_n(&m->storage.word, 0u, __ATOMIC_RELEASE);
    return COM_OK;
}

// ---- condition variable operations ----
uint32_t condWait(ComCond* c) {
    // Uses the pthread mutex behind c->mutex, so that mutex must be the recursive kind and held by
    // the caller; ComCond_wait checks the kind before calling this.
    int r = pthread_cond_wait(static_cast<pthread_cond_t*>(c->storage),
                              static_cast<pthread_mutex_t*>(c->mutex->storage.ptr));
    return r == 0 ? COM_OK : COM_E_SYSTEM;
}
uint32_t condTimedWait(ComCond* c, int32_t ms) {
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return COM_E_SYSTEM;
    int64_t s, ns;
    // The deadline comes from CLOCK_MONOTONIC, the clock ComCond_create sets on the condition
    // attribute; a deadline taken from any other clock would be measured against the wrong base.
    ComCond_deadline(now.tv_sec, now.tv_nsec, ms, &s, &ns);
    struct timespec dl;
    dl.tv_sec = static_cast<time_t>(s);
    dl.tv_nsec = static_cast<long>(ns);
    int r = pthread_cond_timedwait(static_cast<pthread_cond_t*>(c->storage),
                                   static_cast<pthread_mutex_t*>(c->mutex->storage.ptr), &dl);
    if (r == 0) return COM_OK;
    return r == ETIMEDOUT ? COM_E_TIMEOUT : COM_E_SYSTEM;
}
uint32_t condSignal(ComCond* c) {
    return pthread_cond_signal(static_cast<pthread_cond_t*>(c->storage)) == 0 ? COM_OK : COM_E_SYSTEM;
}
uint32_t condBroadcast(ComCond* c) {
    return pthread_cond_broadcast(static_cast<pthread_cond_t*>(c->storage)) == 0 ? COM_OK : COM_E_SYSTEM;
}
uint32_t condDestroy(ComCond* c) {
    if (pthread_cond_destroy(static_cast<pthread_cond_t*>(c->storage)) != 0) return COM_E_SYSTEM;
    ComHeap_free(c->heap, c->storage);
    c->storage = nullptr;
    return COM_OK;
}

// ---- threads ----
void* threadMain(void* p) {
    // t is the caller's record, so it must stay at the same address until the thread is joined;
    // fn's return value is left in t->result for threadJoin.
    ComThread* t = static_cast<ComThread*>(p);
    t->result = t->fn(t->arg);
    return nullptr;
}
uint32_t threadJoin(ComThread* t, uint32_t* result) {
    // The pthread exit value is ignored; the thread's status travels through t->result, which is
    // visible to the joining thread once pthread_join returns.
    if (pthread_join(t->handle, nullptr) != 0) return COM_E_SYSTEM;
    if (result) *result = t->result;
    return COM_OK;
}

// A mutex with no operations and no storage.
void clearMutexOps(ComMutex* m) {
    m->tryLock = nullptr;
    m->lock = nullptr;
    m->unlock = nullptr;
    m->destroy = nullptr;
    m->storage.ptr = nullptr;
}

}  // namespace

// ================= ComMutex =================
uint32_t ComMutex_construct(ComMutex* m, ComHeap* heap) {
    if (!m) return COM_E_INVALID_ARG;
    // Zeroing clears every operation pointer, so until create succeeds each lock call returns
    // COM_E_INVALID_STATE.
    memset(m, 0, sizeof *m);
    m->heap = heap;
    return COM_OK;
}

uint32_t ComMutex_create(ComMutex* m, int32_t kind) {
    if (!m) return COM_E_INVALID_ARG;
    if (kind != COM_MUTEX_RECURSIVE && kind != COM_MUTEX_SPIN) return COM_E_UNSUPPORTED;
    // Re-creating tears down an existing recursive mutex first and stops if that fails, leaving it
    // intact; a spin lock has no destroy operation and is simply overwritten.
    if (m->destroy) {
        uint32_t s = m->destroy(m);
        if (s) return s;
    }
    // Clearing the operations before allocating means a failure below leaves an uncreated record
    // rather than one pointing at freed storage.
    clearMutexOps(m);
    if (kind == COM_MUTEX_RECURSIVE) {
        void* st = ComHeap_alloc(m->heap, static_cast<uint32_t>(sizeof(pthread_mutex_t)));
        if (!st) return COM_E_NO_MEMORY;
        pthread_mutexattr_t attr;
        // The attribute object is destroyed whenever its init succeeded, whatever settype or mutex
        // init returned; on any failure the heap block is given back.
        bool ok = pthread_mutexattr_init(&attr) == 0;
        if (ok) {
            ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                 pthread_mutex_init(static_cast<pthread_mutex_t*>(st), &attr) == 0;
            pthread_mutexattr_destroy(&attr);
        }
        if (!ok) {
            ComHeap_free(m->heap, st);
            return COM_E_SYSTEM;
        }
        m->storage.ptr = st;
        m->tryLock = sysTryLock;
        m->lock = sysLock;
        m->unlock = sysUnlock;
        m->destroy = sysDestroy;
    } else {
        // The lock word shares the union with ptr, so it is set to 0 (unlocked) explicitly; no
        // destroy is installed because nothing was allocated.
        __atomic_store_n(&m->storage.word, 0u, __ATOMIC_RELAXED);
        m->tryLock = spinTryLock;
        m->lock = spinLock;
        m->unlock = spinUnlock;
    }
    return COM_OK;
}

uint32_t ComMutex_lock(ComMutex* m) {
    if (!m) return COM_E_INVALID_ARG;
    if (!m->lock) return COM_E_INVALID_STATE;
    return m->lock(m);
}

uint32_t ComMutex_unlock(ComMutex* m) {
    if (!m) return COM_E_INVALID_ARG;
    if (!m->unlock) return COM_E_INVALID_STATE;
    return m->unlock(m);
}

uint32_t ComMutex_tryLock(ComMutex* m, uint32_t* acquired) {
    if (!m || !acquired) return COM_E_INVALID_ARG;
    if (!m->tryLock) return COM_E_INVALID_STATE;
    return m->tryLock(m, acquired);
}

uint32_t ComMutex_close(ComMutex* m) {
    if (!m) return COM_E_INVALID_ARG;
    if (m->destroy) {
        uint32_t s = m->destroy(m);
        if (s) return s;
        clearMutexOps(m);
    }
    return COM_OK;
}

uint32_t ComMutex_destroy(ComMutex* m) {
    uint32_t s = ComMutex_close(m);
    if (s) return s;
    // Unlike close, this also clears heap, so the record must be constructed again before it is
    // created.
    memset(m, 0, sizeof *m);
    return COM_OK;
}

uint32_t ComMutex_getSize(int32_t kind) {
    if (kind == COM_MUTEX_RECURSIVE) return static_cast<uint32_t>(sizeof(pthread_mutex_t));
    // A spin lock needs no heap bytes because its word is inline; an unknown kind yields
    // 0xFFFFFFFF.
    if (kind == COM_MUTEX_SPIN) return 0;
    return 0xFFFFFFFFu;
}

// ================= ComCond =================
uint32_t ComCond_construct(ComCond* c, ComHeap* heap) {
    if (!c) return COM_E_INVALID_ARG;
    memset(c, 0, sizeof *c);
    c->heap = heap;
    return COM_OK;
}

uint32_t ComCond_create(ComCond* c, ComMutex* mutex) {
    if (!c || !mutex) return COM_E_INVALID_ARG;
    if (c->storage) {
        uint32_t s = ComCond_close(c);
        if (s) return s;
    }
    void* st = ComHeap_alloc(c->heap, static_cast<uint32_t>(sizeof(pthread_cond_t)));
    if (!st) return COM_E_NO_MEMORY;
    pthread_condattr_t attr;
    bool ok = pthread_condattr_init(&attr) == 0;
    if (ok) {
        // The monotonic clock keeps timed waits independent of wall-clock changes and matches the
        // deadline computed in condTimedWait.
        ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
             pthread_cond_init(static_cast<pthread_cond_t*>(st), &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (!ok) {
        ComHeap_free(c->heap, st);
        return COM_E_SYSTEM;
    }
    c->storage = st;
    // The mutex is referenced, not owned; it must outlive this condition variable.
    c->mutex = mutex;
    c->wait = condWait;
    c->timedWait = condTimedWait;
    c->signal = condSignal;
    c->broadcast = condBroadcast;
    c->destroy = condDestroy;
    return COM_OK;
}

uint32_t ComCond_wait(ComCond* c) {
    if (!c) return COM_E_INVALID_ARG;
    // Waits are refused unless the bound mutex is a created recursive mutex, recognised by its
    // lock operation being sysLock; a spin lock has no pthread mutex for the wait to release.
    if (!c->wait || !c->mutex || !c->mutex->storage.ptr || c->mutex->lock != sysLock) return COM_E_INVALID_STATE;
    return c->wait(c);
}

uint32_t ComCond_timedWait(ComCond* c, int32_t ms) {
    if (!c) return COM_E_INVALID_ARG;
    if (!c->timedWait || !c->mutex || !c->mutex->storage.ptr || c->mutex->lock != sysLock)
        return COM_E_INVALID_STATE;
    return c->timedWait(c, ms);
}

uint32_t ComCond_signal(ComCond* c) {
    if (!c) return COM_E_INVALID_ARG;
    if (!c->signal) return COM_E_INVALID_STATE;
    return c->signal(c);
}

uint32_t ComCond_broadcast(ComCond* c) {
    if (!c) return COM_E_INVALID_ARG;
    // A broadcast on an uncreated condition variable is a no-op reported as COM_OK, whereas signal
    // reports COM_E_INVALID_STATE.
    if (!c->broadcast) return COM_OK;
    return c->broadcast(c);
}

uint32_t ComCond_close(ComCond* c) {
    if (!c) return COM_E_INVALID_ARG;
    if (c->destroy) {
        uint32_t s = c->destroy(c);
        if (s) return s;
    }
    // Heap is kept so that create can be called again on this record.
    ComHeap* h = c->heap;
    memset(c, 0, sizeof *c);
    c->heap = h;
    return COM_OK;
}

uint32_t ComCond_destroy(ComCond* c) {
    uint32_t s = ComCond_close(c);
    if (s) return s;
    memset(c, 0, sizeof *c);
    return COM_OK;
}

uint32_t ComCond_getSize(void) { return static_cast<uint32_t>(sizeof(pthread_cond_t)); }

void ComCond_deadline(int64_t nowSec, int64_t nowNsec, int32_t ms, int64_t* sec, int64_t* nsec) {
    // Negative ms gives a deadline of now. Example: 5 s and 900,000,000 ns with ms 1,250 gives s 6
    // and ns 1,150,000,000, normalised to s 7 and ns 150,000,000.
    if (ms < 0) ms = 0;
    int64_t s = nowSec + ms / 1000;
    int64_t ns = nowNsec + static_cast<int64_t>(ms % 1000) * 1000000;
    if (ns >= 1000000000) {
        s += ns / 1000000000;
        ns %= 1000000000;
    }
    *sec = s;
    *nsec = ns;
}

// ================= ComThread =================
uint32_t ComThread_construct(ComThread* t, ComHeap* heap) {
    if (!t) return COM_E_INVALID_ARG;
    memset(t, 0, sizeof *t);
    t->heap = heap;
    return COM_OK;
}

uint32_t ComThread_create(ComThread* t, ComThreadFn fn, void* arg) {
    if (!t || !fn) return COM_E_INVALID_ARG;
    // A thread not yet joined blocks a new create, so a running thread's handle is never
    // overwritten.
    if (t->join) return COM_E_INVALID_STATE;
    t->fn = fn;
    t->arg = arg;
    t->result = 0;
    if (pthread_create(&t->handle, nullptr, threadMain, t) != 0) return COM_E_SYSTEM;
    // join is installed only after pthread_create succeeds, so a failed start leaves the record
    // ready for another create.
    t->join = threadJoin;
    return COM_OK;
}

uint32_t ComThread_join(ComThread* t) {
    if (!t) return COM_E_INVALID_ARG;
    // Joining a record with no thread started is a no-op returning COM_OK.
    if (!t->join) return COM_OK;
    uint32_t result = 0;
    uint32_t s = t->join(t, &result);
    if (s) return s;
    // The operation is cleared so the thread is never joined twice. The thread function's own
    // return value then becomes the status, so a non-zero value from fn reaches the joiner.
    t->join = nullptr;
    return result | s;
}

uint32_t ComThread_destroy(ComThread* t) {
    if (!t) return COM_E_INVALID_ARG;
    if (t->join) {
        // A non-zero result, including one returned by the thread function, stops destroy before
        // zeroing; that join already cleared the operation, so a second destroy succeeds.
        uint32_t s = ComThread_join(t);
        if (s) return s;
    }
    memset(t, 0, sizeof *t);
    return COM_OK;
}

uint32_t ComThread_release(ComThread* t) {
    if (!t) return COM_E_INVALID_ARG;
    if (!t->join) return COM_OK;
    // Joins like ComThread_join but discards fn's result and returns only the join status.
    uint32_t s = t->join(t, nullptr);
    if (s == 0) t->join = nullptr;
    return s;
}

uintptr_t ComThread_self(void) { return (uintptr_t)pthread_self(); }

// A thread record takes no heap storage; its handle is inline.
uint32_t ComThread_getSize(void) { return 0; }

// ================= ComLatch =================
uint32_t ComLatch_construct(ComLatch* l, ComHeap* heap) {
    if (!l) return COM_E_INVALID_ARG;
    memset(l, 0, sizeof *l);
    l->heap = heap;
    // The mutex and condition share the latch's heap and stay uncreated until ComLatch_init.
    ComMutex_construct(&l->mutex, heap);
    ComCond_construct(&l->cond, heap);
    return COM_OK;
}

uint32_t ComLatch_init(ComLatch* l, int32_t count) {
    if (!l || count < 0) return COM_E_INVALID_ARG;
    // Reset tears down any previous mutex and condition, so init may be repeated; a count of 0
    // makes every wait return at once.
    uint32_t s = ComLatch_reset(l);
    if (s) return s;
    __atomic_store_n(&l->count, count, __ATOMIC_RELEASE);
    s = ComMutex_create(&l->mutex, COM_MUTEX_RECURSIVE);
    if (s) return s;
    return ComCond_create(&l->cond, &l->mutex);
}

uint32_t ComLatch_countDown(ComLatch* l) {
    if (!l) return COM_E_INVALID_ARG;
    for (;;) {
        int32_t c = __atomic_load_n(&l->count, __ATOMIC_ACQUIRE);
        if (c < 1) return COM_OK;
        // The compare-exchange retries when another thread changed the count, so no decrement is
        // lost, and a count at 0 stays at 0. Example: with count 2, the first call moves it to 1
        // and returns; the second moves it to 0 and broadcasts.
        if (__atomic_compare_exchange_n(&l->count, &c, c - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            if (c == 1) {
                // Broadcasting under the mutex means a waiter that saw a positive count already
                // holds the mutex until it waits, so the wake-up cannot fall between its check and
                // its wait.
                uint32_t s = ComMutex_lock(&l->mutex);
                if (s) return s;
                s = ComCond_broadcast(&l->cond);
                return s | ComMutex_unlock(&l->mutex);
            }
            return COM_OK;
        }
    }
}

static uint32_t latchWait(ComLatch* l, int32_t ms, bool timed) {
    if (!l) return COM_E_INVALID_ARG;
    if (__atomic_load_n(&l->count, __ATOMIC_ACQUIRE) <= 0) return COM_OK;
    uint32_t s = ComMutex_lock(&l->mutex);
    if (s) return s;
    // The count is rechecked after each wake-up to cover spurious returns. A failed or expired
    // wait ends the loop, and the mutex is unlocked on every path with the statuses OR-ed. Each
    // timed wait takes a new deadline from the current time, so ms applies to each wait.
    while (__atomic_load_n(&l->count, __ATOMIC_ACQUIRE) > 0) {
        s = timed ? ComCond_timedWait(&l->cond, ms) : ComCond_wait(&l->cond);
        if (s) break;
    }
    return s | ComMutex_unlock(&l->mutex);
}

uint32_t ComLatch_wait(ComLatch* l) { return latchWait(l, 0, false); }
uint32_t ComLatch_timedWait(ComLatch* l, int32_t ms) { return latchWait(l, ms, true); }

uint32_t ComLatch_getCount(ComLatch* l, int32_t* out) {
    if (!l || !out) return COM_E_INVALID_ARG;
    *out = __atomic_load_n(&l->count, __ATOMIC_ACQUIRE);
    return COM_OK;
}

uint32_t ComLatch_reset(ComLatch* l) {
    if (!l) return COM_E_INVALID_ARG;
    uint32_t s = ComCond_destroy(&l->cond);
    // Both teardown statuses are OR-ed, and both parts are constructed again even after a failure,
    // leaving the latch constructed with count 0.
    s |= ComMutex_destroy(&l->mutex);
    ComMutex_construct(&l->mutex, l->heap);
    ComCond_construct(&l->cond, l->heap);
    __atomic_store_n(&l->count, 0, __ATOMIC_RELEASE);
    return s;
}

uint32_t ComLatch_destroy(ComLatch* l) {
    if (!l) return COM_E_INVALID_ARG;
    uint32_t s = ComCond_destroy(&l->cond);
    s |= ComMutex_destroy(&l->mutex);
    memset(l, 0, sizeof *l);
    return s;
}

// Heap bytes a latch allocates: one recursive mutex plus one condition variable.
uint32_t ComLatch_getSyncStorageSize(void) { return ComMutex_getSize(COM_MUTEX_RECURSIVE) + ComCond_getSize(); }

int64_t ComTime_nowNs(void) {
    struct timespec ts;
#ifdef CLOCK_MONOTONIC_RAW
    // Prefers the raw monotonic clock where it is defined. Example: 2 s and 5 ns gives
    // 2,000,000,005.
    if (clock_gettime(CLOCK_MONOTONIC_RAW, &ts) != 0) return 0;
#else
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
#endif
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
