// The utility's doubly linked list: nodes either own a copy of their data or only point to it.
#include <cstring>

#include "tarn.h"

namespace {

// Implements a doubly linked list whose head, tail and count are kept in step by a few private
// helpers. Adding builds a node that either borrows the caller's pointer or owns a copy, then
// appends it; the node's Owned flag later decides whether freeing it also frees the data. Moving,
// concatenating, filtering and sorting relink existing nodes without copying data. Searches rely
// on a caller's comparator, and its expected answers differ by operation: 0 is a match for the
// plain search, 1 or 2 a rank for the best search and the filter, and 1 "already in order" for the
// sort.
constexpr const char* LIST_MODULE = "tarn_list";

// Compares addresses only and never reads through `node`, so a pointer that belongs to another
// list is simply not found. Costs a walk of the whole list in the worst case.
bool Contains(const TARN_LIST* list, const TARN_LIST_NODE* node) {
    for (const TARN_LIST_NODE* item = list->First; item != nullptr; item = item->Next) {
        if (item == node) return true;
    }
    return false;
}

// The node must be in this list: a missing neighbour is taken to mean that the node is this list's
// head or tail, and Count drops unconditionally.
void Unlink(TARN_LIST* list, TARN_LIST_NODE* node) {
    if (node->Previous != nullptr) {
        node->Previous->Next = node->Next;
    } else {
        list->First = node->Next;
    }
    if (node->Next != nullptr) {
        node->Next->Previous = node->Previous;
    } else {
        list->Last = node->Previous;
    }
    // Clearing the links means a loop that unlinks its current node has to save Next beforehand.
    node->Next = nullptr;
    node->Previous = nullptr;
    list->Count--;
}

// Overwrites both links, so a fresh node needs none set, but a node still in a list must be
// unlinked first.
void Append(TARN_LIST* list, TARN_LIST_NODE* node) {
    node->Next = nullptr;
    node->Previous = list->Last;
    if (list->Last != nullptr) {
        list->Last->Next = node;
    } else {
        list->First = node;
    }
    list->Last = node;
    list->Count++;
}

// Links the node in directly after `after`, or at the front when `after` is null.
void InsertAfter(TARN_LIST* list, TARN_LIST_NODE* after, TARN_LIST_NODE* node) {
    TARN_LIST_NODE* next = after != nullptr ? after->Next : list->First;
    node->Previous = after;
    node->Next = next;
    if (after != nullptr) {
        after->Next = node;
    } else {
        list->First = node;
    }
    if (next != nullptr) {
        next->Previous = node;
    } else {
        list->Last = node;
    }
    list->Count++;
}

void FreeNode(TARN_LIST_NODE* node) {
    // The data goes first because its pointer is read from the node. Borrowed data is left to its
    // owner.
    if (node->Owned) KopFreeMemory(node->Data, LIST_MODULE, __LINE__);
    KopFreeMemory(node, LIST_MODULE, __LINE__);
}

// Leaves the links unset; the callers pass the node to Append, which fills them in.
TARN_LIST_NODE* NewNode(void* data, uint32_t size, bool owned) {
    auto* node = static_cast<TARN_LIST_NODE*>(KopAllocateMemory(sizeof(TARN_LIST_NODE), LIST_MODULE, __LINE__));
    if (node == nullptr) return nullptr;
    node->Data = data;
    node->DataSize = size;
    node->Owned = owned ? 1 : 0;
    return node;
}

// A node owning a copy of size bytes of the data (a size of 0 counts as 1).
TARN_LIST_NODE* NewOwningNode(const void* data, uint32_t size) {
    // An owning node thus never records size 0, which TarnListAddItemsData takes as the sign of a
    // borrowed pointer.
    uint32_t stored = size == 0 ? 1 : size;
    void* copy = KopAllocateMemory(stored, LIST_MODULE, __LINE__);
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, data, size);
    TARN_LIST_NODE* node = NewNode(copy, stored, true);
    // The copy has no owner yet when the node can't be allocated, so it is released here.
    if (node == nullptr) KopFreeMemory(copy, LIST_MODULE, __LINE__);
    return node;
}

// The ranking rule of TarnListFindBestItem: the last item ranked 1 by comparator(value, item data);
// without one, the last item ranked 2.
TARN_LIST_NODE* FindBest(TARN_LIST* items, void* value, TARN_LIST_COMPARATOR comparator) {
    TARN_LIST_NODE* best = nullptr;
    TARN_LIST_NODE* second_best = nullptr;
    for (TARN_LIST_NODE* item = items->First; item != nullptr; item = item->Next) {
        int rank = comparator(value, item->Data);
        if (rank == 1) {
            // The scan goes on after a hit, so a later 1 replaces it: ranks 2, 1, 2, 1 select the
            // fourth item, and ranks 2, 0, 2 the third.
            best = item;
        } else if (rank == 2 && best == nullptr) {
            second_best = item;
        }
    }
    return best != nullptr ? best : second_best;
}

}  // namespace

// Only resets the fields and frees nothing, so nodes still linked here would be lost.
uint32_t TarnListInitialize(TARN_LIST* list) {
    if (list == nullptr) return TARN_INVALID_PARAMETER;
    list->First = nullptr;
    list->Last = nullptr;
    list->Count = 0;
    return TARN_SUCCESS;
}

// The node borrows `data`, which must stay valid while the list's users read it; removing the node
// does not free it.
uint32_t TarnListAddItem(TARN_LIST* list, void* data) {
    if (list == nullptr || data == nullptr) return TARN_INVALID_PARAMETER;
    TARN_LIST_NODE* node = NewNode(data, 0, false);
    if (node == nullptr) return TARN_OUT_OF_MEMORY;
    Append(list, node);
    return TARN_SUCCESS;
}

uint32_t TarnListAddItemData(TARN_LIST* list, const void* data, uint32_t size) {
    if (list == nullptr || data == nullptr) return TARN_INVALID_PARAMETER;
    TARN_LIST_NODE* node = NewOwningNode(data, size);
    if (node == nullptr) return TARN_OUT_OF_MEMORY;
    Append(list, node);
    return TARN_SUCCESS;
}

// Sized items are copied, while size 0 items share the same pointer in both lists. A failure part
// way leaves the items added so far in `list`.
uint32_t TarnListAddItemsData(TARN_LIST* list, TARN_LIST* other) {
    if (list == nullptr || other == nullptr) return TARN_INVALID_PARAMETER;
    for (TARN_LIST_NODE* item = other->First; item != nullptr; item = item->Next) {
        uint32_t status = item->DataSize != 0 ? TarnListAddItemData(list, item->Data, item->DataSize)
                                              : TarnListAddItem(list, item->Data);
        if (status != TARN_SUCCESS) return status;
    }
    return TARN_SUCCESS;
}

uint32_t TarnListRemoveItem(TARN_LIST* list, TARN_LIST_NODE* node) {
    if (list == nullptr || node == nullptr || !Contains(list, node)) return TARN_INVALID_PARAMETER;
    Unlink(list, node);
    FreeNode(node);
    return TARN_SUCCESS;
}

// The node itself changes lists, so its data, ownership and address stay the same. An empty source
// answers success before the membership check.
uint32_t TarnListMoveItem(TARN_LIST* destination, TARN_LIST* source, TARN_LIST_NODE* node) {
    if (destination == nullptr || source == nullptr || node == nullptr) return TARN_INVALID_PARAMETER;
    if (source->Count == 0) return TARN_SUCCESS;
    if (!Contains(source, node)) return TARN_INVALID_PARAMETER;
    Unlink(source, node);
    Append(destination, node);
    return TARN_SUCCESS;
}

uint32_t TarnListConcatenate(TARN_LIST* list, TARN_LIST* other) {
    if (list == nullptr || other == nullptr) return TARN_INVALID_PARAMETER;
    // Joining a list to itself would link its tail to its head, so it is left alone.
    if (other->First == nullptr || list == other) return TARN_SUCCESS;
    if (list->Last != nullptr) {
        list->Last->Next = other->First;
        other->First->Previous = list->Last;
    } else {
        list->First = other->First;
    }
    list->Last = other->Last;
    list->Count += other->Count;
    // The nodes now belong to `list`; emptying `other` keeps them from being reached, and freed,
    // through both.
    return TarnListInitialize(other);
}

uint32_t TarnListFree(TARN_LIST* list) {
    if (list == nullptr) return TARN_INVALID_PARAMETER;
    // Unlink moves Last back each time, which ends the loop.
    while (list->Last != nullptr) {
        TARN_LIST_NODE* node = list->Last;
        Unlink(list, node);
        FreeNode(node);
    }
    return TarnListInitialize(list);
}

TARN_LIST_NODE* TarnListGetFirstItem(TARN_LIST* list) { return list != nullptr ? list->First : nullptr; }

TARN_LIST_NODE* TarnListGetLastItem(TARN_LIST* list) { return list != nullptr ? list->Last : nullptr; }

TARN_LIST_NODE* TarnListGetNextItem(TARN_LIST_NODE* node) { return node != nullptr ? node->Next : nullptr; }

TARN_LIST_NODE* TarnListGetPreviousItem(TARN_LIST_NODE* node) { return node != nullptr ? node->Previous : nullptr; }

void* TarnListGetItemData(TARN_LIST_NODE* node) { return node != nullptr ? node->Data : nullptr; }

uint32_t TarnListGetItemCount(TARN_LIST* list) { return list != nullptr ? list->Count : 0; }

// The index counts from 0. When the node is not found, the index is set to the number of items
// walked and the call fails.
uint32_t TarnListGetItemIndex(TARN_LIST* list, TARN_LIST_NODE* node, uint32_t* index) {
    if (list == nullptr || node == nullptr || index == nullptr) return TARN_INVALID_PARAMETER;
    uint32_t position = 0;
    for (TARN_LIST_NODE* item = list->First; item != nullptr; item = item->Next, position++) {
        if (item == node) {
            *index = position;
            return TARN_SUCCESS;
        }
    }
    *index = position;
    return TARN_INVALID_PARAMETER;
}

// The search begins after `start`, so passing the previous hit back in finds the next match.
TARN_LIST_NODE* TarnListFindItem(TARN_LIST* list, TARN_LIST_NODE* start, void* key, TARN_LIST_COMPARATOR comparator) {
    if (list == nullptr || comparator == nullptr) return nullptr;
    TARN_LIST_NODE* item = start != nullptr ? start->Next : list->First;
    for (; item != nullptr; item = item->Next) {
        if (comparator(key, item->Data) == 0) return item;
    }
    return nullptr;
}

TARN_LIST_NODE* TarnListFindBestItem(TARN_LIST* list, void* key, TARN_LIST_COMPARATOR comparator) {
    if (list == nullptr || comparator == nullptr) return nullptr;
    return FindBest(list, key, comparator);
}

// Removes the items whose match result equals `keep_matches`: true takes out those that some key
// ranks 1 or 2, false those that none does. Removed items go to `destination` in their order, or
// are freed when it is null. With no keys the list stays as it is.
uint32_t TarnListFilterItems(TARN_LIST* list, TARN_LIST* keys, TARN_LIST* destination, TARN_LIST_COMPARATOR comparator,
                             bool keep_matches) {
    if (list == nullptr || keys == nullptr || comparator == nullptr) return TARN_INVALID_PARAMETER;
    if (list->Count == 0 || keys->Count == 0) return TARN_SUCCESS;
    TARN_LIST_NODE* item = list->First;
    while (item != nullptr) {
        TARN_LIST_NODE* next = item->Next;
        bool matched = FindBest(keys, item->Data, comparator) != nullptr;
        if (matched == keep_matches) {
            Unlink(list, item);
            if (destination != nullptr) {
                Append(destination, item);
            } else {
                FreeNode(item);
            }
        }
        item = next;
    }
    return TARN_SUCCESS;
}

// Insertion sort: each item moves back until the comparator answers 1 for (earlier, item). If 1
// means "smaller", 3, 1, 2 becomes 1, 3, 2 and then 1, 2, 3. An item also passes those it compares
// equal to, so equal items don't keep their order.
uint32_t TarnListSort(TARN_LIST* list, TARN_LIST_COMPARATOR comparator) {
    if (list == nullptr || comparator == nullptr) return TARN_INVALID_PARAMETER;
    TARN_LIST_NODE* item = list->First != nullptr ? list->First->Next : nullptr;
    while (item != nullptr) {
        TARN_LIST_NODE* next = item->Next;
        TARN_LIST_NODE* place = item->Previous;
        while (place != nullptr && comparator(place->Data, item->Data) != 1) place = place->Previous;
        if (place != item->Previous) {
            Unlink(list, item);
            // A null `place` means no earlier item answered 1, and the item becomes the new head.
            InsertAfter(list, place, item);
        }
        item = next;
    }
    return TARN_SUCCESS;
}
