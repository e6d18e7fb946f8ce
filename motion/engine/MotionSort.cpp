// Integer sorts of the internal utilities: bottom-up and top-down merges, three-way
// quicksort, comb, Shell, insertion and exchange sorts.
#include "motion/engine/MotionUtils.h"

namespace {

// Ranges shorter than this are finished by insertion sort. The bottom-up merge also cuts the array
// into runs below this length before it starts merging.
const int32_t kSmallRange = 30;

// True when x may stand before y in the requested order ("does not exceed").
template <typename T, bool Desc>
inline bool inOrder(T x, T y) {
    // With Desc false this is x <= y, and with Desc true it is x >= y. Equal values count as in
    // order either way, which keeps the insertion and merge sorts stable.
    return Desc ? !(x < y) : !(y < x);
}

template <typename T, bool Desc>
void insertionRange(T* a, int64_t lo, int64_t hi) {
    for (int64_t i = lo + 1; i < hi; ++i) {
        T v = a[i];
        int64_t j = i;
        // The shift stops at the first element that may stand before v, so equal elements keep
        // their input order.
        while (j > lo && !inOrder<T, Desc>(a[j - 1], v)) {
            a[j] = a[j - 1];
            --j;
        }
        a[j] = v;
    }
}

// Merges src[lo, mid) and src[mid, hi) into dst[lo, hi) with the two ordered-pair shortcuts;
// ties take the left element.
template <typename T, bool Desc>
void mergePair(const T* src, T* dst, int64_t lo, int64_t mid, int64_t hi) {
    // Either half is empty, or the left half's last element may already precede the right half's
    // first. The two sorted halves are then in order together and are copied unchanged.
    if (mid == lo || mid == hi || inOrder<T, Desc>(src[mid - 1], src[mid])) {
        for (int64_t i = lo; i < hi; ++i) dst[i] = src[i];
        return;
    }
    // When the right half's last element strictly precedes the left half's first, the whole right
    // half goes first. The strict test keeps equal elements from changing sides.
    if (inOrder<T, Desc>(src[hi - 1], src[lo]) && !inOrder<T, Desc>(src[lo], src[hi - 1])) {
        int64_t o = lo;
        for (int64_t i = mid; i < hi; ++i) dst[o++] = src[i];
        for (int64_t i = lo; i < mid; ++i) dst[o++] = src[i];
        return;
    }
    int64_t i = lo, j = mid, o = lo;
    while (i < mid && j < hi) dst[o++] = inOrder<T, Desc>(src[i], src[j]) ? src[i++] : src[j++];
    while (i < mid) dst[o++] = src[i++];
    while (j < hi) dst[o++] = src[j++];
}

template <typename T, bool Desc>
void mergeBottomUp(T* a, T* scratch, int32_t n) {
    if (a == nullptr || n < 2) return;
    if (n < kSmallRange) {
        insertionRange<T, Desc>(a, 0, n);
        return;
    }
    // From here on a scratch array of at least n elements is needed. Without one the input is left
    // as it is.
    if (scratch == nullptr) return;
    const int64_t n32 = static_cast<int64_t>(n) * 32;
    int64_t runs = 2;
    while (n32 / runs > 959) runs *= 2;
    // Boundary i of r runs, that is floor(n*i/r). Since runs is a power of two, boundary 2q at r
    // runs equals boundary q at r/2 runs, so each pass merges exactly the pairs the pass before
    // produced. For n = 100 with 4 runs the boundaries are 0, 25, 50, 75, 100.
    auto bound = [&](int64_t i, int64_t r) { return n32 * i / r / 32; };
    for (int64_t i = 0; i < runs; ++i) insertionRange<T, Desc>(a, bound(i, runs), bound(i + 1, runs));
    T* src = a;
    T* dst = scratch;
    // Each pass halves the run count and swaps the roles of a and scratch. With 4 runs the two
    // passes go from a to scratch and back, so no final copy is needed.
    for (int64_t r = runs; r > 1; r /= 2) {
        for (int64_t p = 0; p < r; p += 2)
            mergePair<T, Desc>(src, dst, bound(p, r), bound(p + 1, r), bound(p + 2, r));
        T* t = src;
        src = dst;
        dst = t;
    }
    // An odd number of passes leaves the sorted result in scratch.
    if (src != a)
        for (int32_t i = 0; i < n; ++i) a[i] = src[i];
}

// Sorts target[lo, hi) from source, both holding the same elements there on entry.
void topDownSplit(int32_t* source, int32_t* target, int64_t lo, int64_t hi) {
    if (hi - lo < kSmallRange) {
        insertionRange<int32_t, false>(target, lo, hi);
        return;
    }
    int64_t mid = lo + (hi - lo) / 2;
    // The halves are sorted into source, with target as their buffer, so the merge below can write
    // into target. The two roles swap at each level of recursion.
    topDownSplit(target, source, lo, mid);
    topDownSplit(target, source, mid, hi);
    mergePair<int32_t, false>(source, target, lo, mid, hi);
}

inline void swapAt(int32_t* a, int64_t i, int64_t j) {
    int32_t t = a[i];
    a[i] = a[j];
    a[j] = t;
}

inline int64_t median3(const int32_t* a, int64_t i, int64_t j, int64_t k) {
    if (a[i] < a[j]) return a[j] < a[k] ? j : (a[i] < a[k] ? k : i);
    return a[i] < a[k] ? i : (a[j] < a[k] ? k : j);
}

void quickRange(int32_t* a, int64_t lo, int64_t hi) {
    while (hi - lo >= kSmallRange) {
        const int64_t n = hi - lo;
        const int64_t m = lo + n / 2;
        int64_t p;
        // Ranges under 41 elements take the median of the first, middle and last elements. Longer
        // ranges take the median of three medians of three, spaced n/8 apart.
        if (n < 41) {
            p = median3(a, lo, m, hi - 1);
        } else {
            const int64_t e = n / 8;
            p = median3(a, median3(a, lo, lo + e, lo + 2 * e), median3(a, m - e, m, m + e),
                        median3(a, hi - 1 - 2 * e, hi - 1 - e, hi - 1));
        }
        const int32_t pivot = a[p];
        // Three-way partition: [lo, lt) < pivot, [lt, gt) == pivot, [gt, hi) > pivot.
        int64_t lt = lo, i = lo, gt = hi;
        while (i < gt) {
            if (a[i] < pivot) {
                swapAt(a, lt++, i++);
            } else if (pivot < a[i]) {
                swapAt(a, i, --gt);
            } else {
                ++i;
            }
        }
        // Recurses into the smaller side and loops on the larger one, so recursion depth stays
        // logarithmic. The block equal to the pivot, [lt, gt), is already in its final place.
        if (lt - lo < hi - gt) {
            quickRange(a, lo, lt);
            lo = gt;
        } else {
            quickRange(a, gt, hi);
            hi = lt;
        }
    }
    // What is left after the loop is shorter than 30 elements and is finished by insertion sort.
    insertionRange<int32_t, false>(a, lo, hi);
}

}  // namespace

void MotionSort_mergeI32Asc(int32_t* a, int32_t* s, int32_t n) { mergeBottomUp<int32_t, false>(a, s, n); }
void MotionSort_mergeI32Desc(int32_t* a, int32_t* s, int32_t n) { mergeBottomUp<int32_t, true>(a, s, n); }
void MotionSort_mergeU32Asc(uint32_t* a, uint32_t* s, int32_t n) { mergeBottomUp<uint32_t, false>(a, s, n); }
void MotionSort_mergeU32Desc(uint32_t* a, uint32_t* s, int32_t n) { mergeBottomUp<uint32_t, true>(a, s, n); }
void MotionSort_mergeU8Asc(uint8_t* a, uint8_t* s, int32_t n) { mergeBottomUp<uint8_t, false>(a, s, n); }
void MotionSort_mergeU8Desc(uint8_t* a, uint8_t* s, int32_t n) { mergeBottomUp<uint8_t, true>(a, s, n); }

void MotionSort_mergeTopDown(int32_t* a, int32_t* scratch, int32_t n) {
    if (a == nullptr || n < 2) return;
    if (n < kSmallRange) {
        insertionRange<int32_t, false>(a, 0, n);
        return;
    }
    if (scratch == nullptr) return;
    // Both buffers must hold the same elements before the split, as topDownSplit requires. The
    // sorted result ends up in a.
    for (int32_t i = 0; i < n; ++i) scratch[i] = a[i];
    topDownSplit(scratch, a, 0, n);
}

void MotionSort_quick(int32_t* a, int32_t n) {
    if (a == nullptr || n < 2) return;
    quickRange(a, 0, n);
}

void MotionSort_comb(int32_t* a, int32_t n) {
    if (a == nullptr || n < 2) return;
    if (n >= 31) {
        int64_t g = n;
        for (;;) {
            // The gap shrinks by 197/256, about 1/1.3, on each pass. For n = 100 the gaps are 76,
            // 58, 44, 33 and 25. The pass with the first gap under 31 still runs, and insertion
            // sort then removes the remaining disorder.
            g = (g * 197) >> 8;
            for (int64_t i = 0; i + g < n; ++i)
                if (a[i + g] < a[i]) swapAt(a, i, i + g);
            if (g < 31) break;
        }
    }
    insertionRange<int32_t, false>(a, 0, n);
}

void MotionSort_shell(int32_t* a, int32_t n) {
    if (a == nullptr || n < 2) return;
    int64_t g = 1;
    if (n >= 18) {
        g = 4;
        while (g < n / 9) g = 3 * g + 1;
    }
    for (;;) {
        for (int64_t i = g; i < n; ++i) {
            int32_t v = a[i];
            int64_t j = i;
            while (j >= g && v < a[j - g]) {
                a[j] = a[j - g];
                j -= g;
            }
            a[j] = v;
        }
        if (g <= 1) break;
        g /= 3;
        if (g < 1) g = 1;
    }
}

void MotionSort_insertion(int32_t* a, int32_t n) {
    if (a == nullptr || n < 2) return;
    insertionRange<int32_t, false>(a, 0, n);
}

// Compares every pair and swaps any that are out of order, so it takes O(n²) steps. Equal elements
// can change order, for example [2a, 2b, 1] ends as [1, 2b, 2a].
void MotionSort_exchange(int32_t* a, int32_t n) {
    if (a == nullptr) return;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = i + 1; j < n; ++j)
            if (a[j] < a[i]) swapAt(a, i, j);
}
