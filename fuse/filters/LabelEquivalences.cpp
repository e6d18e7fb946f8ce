/*
 * Keeps the label lists in five arrays indexed by label. m_owner maps a label to the head of its
 * chain and m_next links the chain; m_size, m_min and m_order are meaningful only at heads. Reset
 * must come first; AddList opens one-member chains, MergeLabelEquivalences splices chains, and
 * Lists rebuilds the ordered lists from the labels that still own themselves.
 */
#include "fuse/filters/LabelEquivalences.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <utility>

CLabelEquivalences::~CLabelEquivalences() { Release(); }

// Zeroing m_cap makes Holds false for every label after a failed Reset.
void CLabelEquivalences::Release() {
    delete[] m_owner;
    delete[] m_next;
    delete[] m_size;
    delete[] m_min;
    delete[] m_order;
    m_owner = m_next = m_size = m_min = m_order = nullptr;
    m_cap = 0;
}

// A capacity of kNone is refused as well as 0. With nothrow allocation, a partial failure frees
// whatever was obtained and leaves an empty table.
bool CLabelEquivalences::Reset(uint32_t capacity) {
    Release();
    if (capacity == 0 || capacity == kNone) return false;
    m_owner = new (std::nothrow) uint32_t[capacity];
    m_next = new (std::nothrow) uint32_t[capacity];
    m_size = new (std::nothrow) uint32_t[capacity];
    m_min = new (std::nothrow) uint32_t[capacity];
    m_order = new (std::nothrow) uint32_t[capacity];
    if (m_owner == nullptr || m_next == nullptr || m_size == nullptr || m_min == nullptr || m_order == nullptr) {
        Release();
        return false;
    }
    m_cap = capacity;
    std::fill(m_owner, m_owner + capacity, kNone);
    // List 0 = {0}.
    m_owner[0] = 0;
    m_next[0] = kNone;
    m_size[0] = 1;
    m_min[0] = 0;
    m_order[0] = 0;
    return true;
}

// The list's position is its own label, so lists made for increasing labels sort in that order.
bool CLabelEquivalences::AddList(uint32_t label) {
    if (label >= m_cap || m_owner[label] != kNone) return false;
    m_owner[label] = label;
    m_next[label] = kNone;
    m_size[label] = 1;
    m_min[label] = label;
    m_order[label] = label;
    return true;
}

// Heads are the labels with m_owner[l] == l. Sorting the (position, head) pairs restores list
// order, and each chain, held in insertion order, is sorted into ascending members.
std::vector<std::vector<uint32_t>> CLabelEquivalences::Lists() const {
    // A chain is alive while its head (the label that created it) is still in it.
    std::vector<std::pair<uint32_t, uint32_t>> heads;  // (position, head)
    for (uint32_t l = 0; l < m_cap; ++l)
        if (m_owner[l] == l) heads.emplace_back(m_order[l], l);
    std::sort(heads.begin(), heads.end());
    std::vector<std::vector<uint32_t>> out;
    out.reserve(heads.size());
    for (const auto& h : heads) {
        std::vector<uint32_t> members;
        for (uint32_t m = h.second; m != kNone; m = m_next[m]) members.push_back(m);
        std::sort(members.begin(), members.end());
        out.push_back(std::move(members));
    }
    return out;
}

void MergeLabelEquivalences(CLabelEquivalences* lists, uint32_t a, uint32_t b) {
    if (lists == nullptr) return;
    CLabelEquivalences& q = *lists;
    const bool hasA = q.Holds(a), hasB = q.Holds(b);
    if (!hasA && !hasB) {
        printf("Error\n");
        return;
    }
    if (hasA != hasB) {
        // Append the missing label to the list of the other.
        const uint32_t missing = hasA ? b : a;
        // The missing label is spliced in right after the head, which is O(1) whatever the chain
        // length. Chain 4 -> 9 plus label 2 becomes 4 -> 2 -> 9, with size 3 and smallest member
        // 2.
        const uint32_t head = q.m_owner[hasA ? a : b];
        if (missing >= q.m_cap) {
            printf("MergeLabelEquivalences: label %u beyond the table of %u\n", missing, q.m_cap);
            return;
        }
        q.m_owner[missing] = head;
        q.m_next[missing] = q.m_next[head];
        q.m_next[head] = missing;
        ++q.m_size[head];
        if (missing < q.m_min[head]) q.m_min[head] = missing;
        return;
    }
    uint32_t ha = q.m_owner[a], hb = q.m_owner[b];
    if (ha == hb) return;
    // One list remains: in the place of the earlier of the two, holding the members of both.
    // The members of the shorter chain move into the longer one.
    const uint32_t order = std::min(q.m_order[ha], q.m_order[hb]);
    const uint32_t smallest = std::min(q.m_min[ha], q.m_min[hb]);
    // The shorter chain is relabelled, but position and smallest member are taken over both lists.
    // A size-1 list at position 2 joined with a size-3 list at position 5 therefore keeps position
    // 2 under the longer chain's head.
    if (q.m_size[ha] < q.m_size[hb]) std::swap(ha, hb);
    uint32_t tail = hb;
    for (uint32_t m = hb; m != CLabelEquivalences::kNone; m = q.m_next[m]) {
        q.m_owner[m] = ha;
        tail = m;
    }
    // The relabelled chain, ending at tail, is inserted between ha and ha's old successor. hb
    // stops being a head because its owner is now ha.
    q.m_next[tail] = q.m_next[ha];
    q.m_next[ha] = hb;
    q.m_size[ha] += q.m_size[hb];
    q.m_order[ha] = order;
    q.m_min[ha] = smallest;
}
