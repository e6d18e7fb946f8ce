// Equivalence lists of the provisional labels of a connected-component labelling.
//
// The lists form an ordered list; every label belongs to at most one of them. List 0 holds only
// the label 0, and each new provisional label appends a list holding only itself, so the lists
// stand in the order of the labels that created them. Recording that two labels are equivalent
// joins their lists into the earlier one. A label's region is then named by the smallest member
// of its list.
//
// Storage: each list is a chain of its members with a per-label owner, so finding a label's list
// is one look-up; joining two lists moves the members of the shorter chain. Lists whose labels
// lie in disjoint ranges may be built and joined from different threads at the same time.
#pragma once

#include <cstdint>
#include <vector>

class CLabelEquivalences {
public:
    CLabelEquivalences() = default;
    ~CLabelEquivalences();
    CLabelEquivalences(const CLabelEquivalences&) = delete;
    CLabelEquivalences& operator=(const CLabelEquivalences&) = delete;

    // Room for the labels 0 .. capacity - 1, none of them in a list except 0 (list 0 = {0}).
    // False (and no room) when the memory cannot be had or capacity is 0.
    bool Reset(uint32_t capacity);

    // Appends the list {label} for a label below the capacity that is in no list yet; false
    // otherwise. Lists created for increasing labels keep that order.
    bool AddList(uint32_t label);
    // True when the label is below the capacity and in a list.
    bool Holds(uint32_t label) const { return label < m_cap && m_owner[label] != kNone; }
    // Smallest member of the list holding the label (which must be in a list).
    uint32_t Smallest(uint32_t label) const { return m_min[m_owner[label]]; }
    // The lists in their order, the members of each in ascending order.
    std::vector<std::vector<uint32_t>> Lists() const;

private:
    friend void MergeLabelEquivalences(CLabelEquivalences* lists, uint32_t a, uint32_t b);
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    void Release();

    uint32_t m_cap = 0;
    uint32_t* m_owner = nullptr;  // per label: the chain (named by its head) holding it, or kNone
    uint32_t* m_next = nullptr;   // per label: the next member of its chain, or kNone
    uint32_t* m_size = nullptr;   // per chain head: number of members
    uint32_t* m_min = nullptr;    // per chain head: smallest member
    uint32_t* m_order = nullptr;  // per chain head: position of its list (the earliest creator)
};

// Records that the provisional labels a and b belong to the same region:
// - neither in a list: prints "Error" and records nothing;
// - one in a list: the other label is appended to that list;
// - both in one list: nothing;
// - in two lists: the later list's members join the earlier list, and the later list is gone
//   (the lists after it move up by one).
// A label that cannot be held (at or above the capacity) counts as in no list; when it would
// have to be appended, a line says so and nothing is recorded.
void MergeLabelEquivalences(CLabelEquivalences* lists, uint32_t a, uint32_t b);
