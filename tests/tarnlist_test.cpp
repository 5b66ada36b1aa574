// The utility's generic list: owned and pointing nodes, moving, filtering and sorting.
#include <gtest/gtest.h>

#include <vector>

#include "tarn.h"

namespace tarnlist_test {

namespace {

// A list of owned int copies, freed when the object goes.
class IntList {
public:
    // Passing the address of the loop variable works because TarnListAddItemData copies the bytes.
    // The checks are EXPECT rather than ASSERT because a constructor cannot use gtest's ASSERT
    // macros, which return from the function.
    explicit IntList(const std::vector<int>& values = {}) {
        TarnListInitialize(&List);
        for (int value : values) EXPECT_EQ(TarnListAddItemData(&List, &value, sizeof(value)), TARN_SUCCESS);
    }
    ~IntList() { TarnListFree(&List); }
    // The values front to back, checked against the back-to-front links and the count.
    std::vector<int> Values() {
        std::vector<int> forward, backward;
        for (auto* n = TarnListGetFirstItem(&List); n != nullptr; n = TarnListGetNextItem(n)) {
            forward.push_back(*static_cast<int*>(TarnListGetItemData(n)));
        }
        for (auto* n = TarnListGetLastItem(&List); n != nullptr; n = TarnListGetPreviousItem(n)) {
            // Inserting at the front undoes the reversed walk: for 1, 2, 3 the vector grows as
            // {3}, {2, 3}, {1, 2, 3}, so it can be compared directly with the forward one.
            backward.insert(backward.begin(), *static_cast<int*>(TarnListGetItemData(n)));
        }
        EXPECT_EQ(forward, backward);
        EXPECT_EQ(TarnListGetItemCount(&List), forward.size());
        return forward;
    }
    // The index is zero-based, must be below the item count and is resolved by walking at the time
    // of the call. After a removal the same index therefore names a different node.
    TARN_LIST_NODE* At(uint32_t index) {
        auto* n = TarnListGetFirstItem(&List);
        while (index-- > 0) n = TarnListGetNextItem(n);
        return n;
    }
    // Public so that the tests can hand the list to the functions under test and look at First,
    // Last and Count directly.
    TARN_LIST List;
};

int Value(void* data) { return *static_cast<int*>(data); }

// 0 when equal (TarnListFindItem).
int Equal(void* key, void* data) { return Value(key) == Value(data) ? 0 : 1; }
// 1 when the first is not above the second (TarnListSort).
int NotAbove(void* first, void* second) { return Value(first) <= Value(second) ? 1 : 0; }
// Ranks a data value against a key: 1 exact, 2 within 10, else 0.
int Rank(void* key, void* data) {
    int difference = Value(key) - Value(data);
    // Equality has to be tested first, because a difference of 0 also lies inside the range for
    // close values.
    if (difference == 0) return 1;
    // Both bounds are exclusive: key 10 against 1 differs by 9 and gives 2, while key 10 against
    // 20 differs by -10 and gives 0.
    return difference > -10 && difference < 10 ? 2 : 0;
}

}  // namespace

TEST(TarnList, OwnedCopiesAndPointingNodes_AreFreedAccordingly) {
    int pointed = 41;
    int copied = 42;
    TARN_LIST list;
    TarnListInitialize(&list);
    ASSERT_EQ(TarnListAddItem(&list, &pointed), TARN_SUCCESS);
    ASSERT_EQ(TarnListAddItemData(&list, &copied, sizeof(copied)), TARN_SUCCESS);
    EXPECT_EQ(TarnListGetItemData(TarnListGetFirstItem(&list)), &pointed);
    EXPECT_NE(TarnListGetItemData(TarnListGetLastItem(&list)), &copied);
    // Changing the source after the add shows that the node holds the value taken at the time of
    // the add.
    copied = 0;
    EXPECT_EQ(Value(TarnListGetItemData(TarnListGetLastItem(&list))), 42);

    ASSERT_EQ(TarnListFree(&list), TARN_SUCCESS);  // the copy is freed (the leak check sees it), not the int
    EXPECT_EQ(pointed, 41);
    // Freeing also resets the header to the state of an empty list, so no pointer to a released
    // node stays behind.
    EXPECT_EQ(list.First, nullptr);
    EXPECT_EQ(list.Last, nullptr);
    EXPECT_EQ(list.Count, 0u);
}

TEST(TarnList, AddItemsData_CopiesOwnedDataAndPointsWherePointed) {
    int pointed = 7;
    IntList source({1, 2});
    ASSERT_EQ(TarnListAddItem(&source.List, &pointed), TARN_SUCCESS);
    IntList copy;
    ASSERT_EQ(TarnListAddItemsData(&copy.List, &source.List), TARN_SUCCESS);
    EXPECT_EQ(copy.Values(), (std::vector<int>{1, 2, 7}));
    // A different address proves an owned copy; equal values alone would not tell a copy from a
    // shared pointer.
    EXPECT_NE(TarnListGetItemData(copy.At(0)), TarnListGetItemData(source.At(0)));
    EXPECT_EQ(TarnListGetItemData(copy.At(2)), &pointed);
}

TEST(TarnList, RemoveItem_UnlinksAnyPositionAndRefusesForeignNodes) {
    IntList only({1});
    ASSERT_EQ(TarnListRemoveItem(&only.List, only.At(0)), TARN_SUCCESS);
    EXPECT_EQ(only.List.First, nullptr);
    EXPECT_EQ(only.List.Last, nullptr);
    EXPECT_EQ(only.List.Count, 0u);

    IntList list({1, 2, 3, 4});
    // The three removals cover a middle, a last and a first node. At(1) takes 2 and leaves {1, 3,
    // 4}, At(2) then takes 4, and At(0) takes 1, which leaves {3}.
    ASSERT_EQ(TarnListRemoveItem(&list.List, list.At(1)), TARN_SUCCESS);
    ASSERT_EQ(TarnListRemoveItem(&list.List, list.At(2)), TARN_SUCCESS);
    ASSERT_EQ(TarnListRemoveItem(&list.List, list.At(0)), TARN_SUCCESS);
    EXPECT_EQ(list.Values(), std::vector<int>{3});

    IntList other({9});
    EXPECT_EQ(TarnListRemoveItem(&list.List, other.At(0)), TARN_INVALID_PARAMETER);
    EXPECT_EQ(other.Values(), std::vector<int>{9});
}

TEST(TarnList, MoveItem_AppendsToTheDestination) {
    IntList source({1, 2, 3});
    IntList destination({9});
    ASSERT_EQ(TarnListMoveItem(&destination.List, &source.List, source.At(1)), TARN_SUCCESS);
    EXPECT_EQ(source.Values(), (std::vector<int>{1, 3}));
    EXPECT_EQ(destination.Values(), (std::vector<int>{9, 2}));

    // The node belongs to the destination and not to the source, so the move is refused.
    EXPECT_EQ(TarnListMoveItem(&destination.List, &source.List, destination.At(0)), TARN_INVALID_PARAMETER);
    // With an empty source the answer is success even though the node is not in it, so success
    // alone does not prove that a node moved.
    IntList empty;
    EXPECT_EQ(TarnListMoveItem(&source.List, &empty.List, destination.At(0)), TARN_SUCCESS);  // nothing moves
    EXPECT_EQ(destination.Values(), (std::vector<int>{9, 2}));
}

TEST(TarnList, Concatenate_TakesAllNodesAndEmptiesTheOther) {
    IntList list({1});
    IntList other({2, 3});
    ASSERT_EQ(TarnListConcatenate(&list.List, &other.List), TARN_SUCCESS);
    EXPECT_EQ(list.Values(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(other.Values(), std::vector<int>{});
    // The other list is empty by now; joining it again succeeds and changes nothing.
    ASSERT_EQ(TarnListConcatenate(&list.List, &other.List), TARN_SUCCESS);
    EXPECT_EQ(list.Values(), (std::vector<int>{1, 2, 3}));

    IntList empty;
    // An empty destination has no last node to link behind, so its first node has to come from the
    // other list.
    ASSERT_EQ(TarnListConcatenate(&empty.List, &list.List), TARN_SUCCESS);
    EXPECT_EQ(empty.Values(), (std::vector<int>{1, 2, 3}));
}

TEST(TarnList, GetItemIndex_AbsentNodeGivesTheCount) {
    IntList list({5, 6});
    IntList other({7});
    // Starts at a value that neither lookup produces, so both writes to it can be seen.
    uint32_t index = 9;
    EXPECT_EQ(TarnListGetItemIndex(&list.List, list.At(1), &index), TARN_SUCCESS);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(TarnListGetItemIndex(&list.List, other.At(0), &index), TARN_INVALID_PARAMETER);
    // The index is written even when the lookup fails, here as 2, the count of the list. A caller
    // has to go by the status.
    EXPECT_EQ(index, 2u);
}

TEST(TarnList, FindItem_StartsAfterTheGivenNode) {
    IntList list({4, 5, 4});
    int key = 4;
    EXPECT_EQ(TarnListFindItem(&list.List, nullptr, &key, Equal), list.At(0));
    // The start node is excluded, which lets a caller pass the last hit back in to get the next
    // one without finding the same node again.
    EXPECT_EQ(TarnListFindItem(&list.List, list.At(0), &key, Equal), list.At(2));
    EXPECT_EQ(TarnListFindItem(&list.List, list.At(2), &key, Equal), nullptr);
}

TEST(TarnList, FindBestItem_PrefersTheLastExactThenTheLastClose) {
    IntList list({12, 20, 18, 20, 25});
    int exact = 20;
    // Indexes 1 and 3 are exact and the later one wins. The 25 at index 4 is close and comes later
    // still, but does not displace an exact match.
    EXPECT_EQ(TarnListFindBestItem(&list.List, &exact, Rank), list.At(3));
    int close = 15;  // 12, 20, 18 within 10; none exact
    // The differences from 15 are 3, -5, -3, -5 and -10. The last one is outside the range, so
    // index 3 is the last close node.
    EXPECT_EQ(TarnListFindBestItem(&list.List, &close, Rank), list.At(3));
    int none = 100;
    EXPECT_EQ(TarnListFindBestItem(&list.List, &none, Rank), nullptr);
}

TEST(TarnList, FilterItems_MovesOrDropsByWhetherANodeHasABestKey) {
    // Against these keys 1 is close to 10, 10 is exact and 52 is close to 50. 35 is 25 and 15
    // away, so it has no key.
    IntList keys({10, 50});
    {
        IntList list({1, 10, 35, 52});
        IntList matches;
        // The flag selects which nodes leave the list: true takes those with a matching key, false
        // those without.
        ASSERT_EQ(TarnListFilterItems(&list.List, &keys.List, &matches.List, Rank, true), TARN_SUCCESS);
        EXPECT_EQ(matches.Values(), (std::vector<int>{1, 10, 52}));
        EXPECT_EQ(list.Values(), std::vector<int>{35});
    }
    {
        IntList list({1, 10, 35, 52});
        // With no list to receive them, the nodes that leave are dropped, here the 35.
        ASSERT_EQ(TarnListFilterItems(&list.List, &keys.List, nullptr, Rank, false), TARN_SUCCESS);
        EXPECT_EQ(list.Values(), (std::vector<int>{1, 10, 52}));
    }
    IntList list({1});
    IntList no_keys;
    // Without keys no node has a match, so asking for the matching ones to leave takes nothing
    // out.
    ASSERT_EQ(TarnListFilterItems(&list.List, &no_keys.List, nullptr, Rank, true), TARN_SUCCESS);
    EXPECT_EQ(list.Values(), std::vector<int>{1});
}

TEST(TarnList, Sort_InsertsBehindTheNearestEarlierNodeThatMayPrecede) {
    IntList list({3, 1, 2, 3, 0});
    // The nodes are remembered before sorting because the two 3s cannot be told apart by value.
    // Finding the same nodes again afterwards also shows that sorting relinks nodes instead of
    // swapping their data.
    TARN_LIST_NODE* first_three = list.At(0);
    TARN_LIST_NODE* second_three = list.At(3);
    ASSERT_EQ(TarnListSort(&list.List, NotAbove), TARN_SUCCESS);
    // 0 ends up at the front since no node may precede it. NotAbove answers 1 for equal values,
    // which is what keeps the second 3 behind the first.
    EXPECT_EQ(list.Values(), (std::vector<int>{0, 1, 2, 3, 3}));
    EXPECT_EQ(list.At(3), first_three);  // equal values keep their order
    EXPECT_EQ(list.At(4), second_three);
}

TEST(TarnList, NullArguments_AnswerInvalidParameter) {
    int value = 1;
    TARN_LIST list;
    TarnListInitialize(&list);
    EXPECT_EQ(TarnListInitialize(nullptr), TARN_INVALID_PARAMETER);
    EXPECT_EQ(TarnListAddItem(nullptr, &value), TARN_INVALID_PARAMETER);
    EXPECT_EQ(TarnListAddItem(&list, nullptr), TARN_INVALID_PARAMETER);
    EXPECT_EQ(TarnListAddItemData(&list, nullptr, 4), TARN_INVALID_PARAMETER);
    EXPECT_EQ(TarnListRemoveItem(&list, nullptr), TARN_INVALID_PARAMETER);
    EXPECT_EQ(TarnListSort(nullptr, NotAbove), TARN_INVALID_PARAMETER);
    EXPECT_EQ(TarnListFree(nullptr), TARN_INVALID_PARAMETER);
    EXPECT_EQ(TarnListGetItemCount(nullptr), 0u);
    EXPECT_EQ(TarnListGetFirstItem(nullptr), nullptr);
    EXPECT_EQ(TarnListGetItemData(nullptr), nullptr);
    // The refused adds left the list empty, so there is nothing to free at the end of the test.
    EXPECT_EQ(list.Count, 0u);
}

}  // namespace tarnlist_test
