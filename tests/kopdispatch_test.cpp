// The dispatchers of the adapter function table and of the extension function table: handle
// checks, argument checks, empty slots and the unchanged pass-through, for every slot of the list.
#include "kopdispatch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "kop.h"
#include "support/pellmodule.h"
#include "support/testhost.h"

namespace kopdispatch_test {

namespace {

// ---- Recording slot implementations ----

struct CallRecord {
    // Counts up over all recording slots until the record is reset, so a test that expects 0
    // proves that none of its calls got past the dispatcher's checks.
    int Calls = 0;
    uintptr_t First = 0;  // the handle (or VF handle) the slot got
    // The arguments after the handle, in slot order and widened by AsNumber. Only the latest call
    // is kept.
    std::vector<uint64_t> Arguments;
};
// Shared by every Recorder instantiation and by VfInitializeAdapterStub. The fixture's constructor
// clears it, and a test that counts calls after an earlier accepted call has to clear it again
// itself.
CallRecord Record;

// Supplies addresses for pointer arguments and the pointer sentinel. The alignment of 16 together
// with the step of 16 in MakeArgument keeps each argument pointer aligned to 16 bytes.
alignas(16) unsigned char Buffer[1024];
// Used only for its address, which is compared after the call to see that the callback arrived
// unchanged.
void ProgressStub(uint8_t /*percent*/) {}

// Brings values of different types to one comparable number. Expected and recorded arguments both
// go through here, so a signed value that is sign-extended on one side is sign-extended on the
// other too.
template <typename T>
uint64_t AsNumber(T value) {
    // Function pointers count as pointers here as well, so a progress callback is compared by its
    // address.
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<uintptr_t>(value);
    } else {
        return static_cast<uint64_t>(value);
    }
}

// What a recording slot answers: a value that no check of a dispatcher gives.
template <typename R>
R Sentinel() {
    // The number below is cut to the width of R: a uint32_t result becomes 0xC0DE5EC0 and a
    // uint16_t result 0x5EC0. CheckRows asserts for each row that the sentinel differs from both
    // refusal results.
    if constexpr (std::is_same_v<R, bool>) {
        return true;
    } else if constexpr (std::is_pointer_v<R>) {
        // Offset 1000 is not a multiple of 16, so this address cannot be the same as a pointer
        // from MakeArgument.
        return reinterpret_cast<R>(&Buffer[1000]);
    } else {
        return static_cast<R>(0x5EC0DE5EC0DE5EC0ull);
    }
}

// The n-th argument of a call: distinct, non-zero, with the high bits of its width set.
template <typename T>
T MakeArgument(size_t n) {
    // This case has to come before the general pointer case, because the callback type is a
    // pointer too and would otherwise get a data address from Buffer.
    if constexpr (std::is_same_v<T, KOP_PROGRESS_CALLBACK>) {
        return &ProgressStub;
    } else if constexpr (std::is_pointer_v<T>) {
        // n counts from 0, so the first argument points to Buffer[16] and the third to Buffer[48].
        // Different positions give different addresses, which makes two swapped pointers visible.
        return reinterpret_cast<T>(&Buffer[16 * (n + 1)]);
    } else {
        // For a uint32_t, argument 0 is 0xB0A09080 and argument 2 is 0xB0A0907E. Two arguments
        // passed in the wrong order, or a 64-bit value cut to 32 bits on the way, therefore change
        // the recorded numbers.
        return static_cast<T>(0xF0E0D0C0B0A09080ull - n);
    }
}

// One static function per slot signature, so its address fits into the table slot without a cast.
// The first parameter is split off because it is the handle, which tests compare separately from
// the rest.
template <typename R, typename First, typename... A>
struct Recorder {
    static R Call(First first, A... arguments) {
        Record.Calls++;
        Record.First = reinterpret_cast<uintptr_t>(first);
        // Assignment replaces the arguments of the call before. A slot with a handle only leaves
        // an empty list.
        Record.Arguments = {AsNumber(arguments)...};
        return Sentinel<R>();
    }
};

// Declared but not defined, so a slot type that does not match the specialization below stops the
// build instead of going untested.
template <typename Fn>
struct SlotTraits;
// Takes a slot's function pointer type apart. Arguments leaves out the first parameter, so
// argument 1 in the rows means the first one after the handle.
template <typename R, typename First, typename... A>
struct SlotTraits<R (*)(First, A...)> {
    using Result = R;
    using Arguments = std::tuple<A...>;
    // Ready to be stored in a slot of exactly this type.
    static constexpr R (*Recording)(First, A...) = &Recorder<R, First, A...>::Call;
};

template <typename Tuple, size_t... I>
Tuple MakeArguments(int missing, std::index_sequence<I...>) {
    // Argument "missing" (counted from 1) is null or 0.
    return Tuple{(static_cast<int>(I) + 1 == missing ? std::tuple_element_t<I, Tuple>{}
                                                     : MakeArgument<std::tuple_element_t<I, Tuple>>(I))...};
}

// Uses the same conversion and order as Recorder::Call, so the result can be compared directly
// with Record.Arguments.
template <typename Tuple>
std::vector<uint64_t> AsNumbers(const Tuple& arguments) {
    return std::apply([](auto... a) { return std::vector<uint64_t>{AsNumber(a)...}; }, arguments);
}

// ---- Handle records as the open builds them ----

constexpr int kTableIndex = 77;
// Non-zero on purpose for the checks: an empty lan-port slot has to answer this number from the
// location, and a plain 0 would look like the answer for a bad handle.
constexpr uint32_t kLanFunction = 5;

// Valid and Stale are both built here in the same way, with signature, location and extension
// table filled in. What sets them apart is only the entry in Global_KopAdapters. Tests that leave
// a slot alone expect it to be null, so they depend on the allocation starting out zeroed.
KOP_ADAPTER_HANDLE NewRecord() {
    auto* record = static_cast<KOP_ADAPTER_STRUCTURE*>(KOP_ALLOCATE(sizeof(KOP_ADAPTER_STRUCTURE)));
    // The signature is computed from the record's own pointer, so it has to be made for each
    // record after its allocation and cannot be copied from another one.
    record->Signature = _KopMakeAdapterHandleSignature(record);
    record->Location.Packed = KopMakePackedLocation(0, 0x3B, 4, kLanFunction);
    record->Location.Marker = KOP_LOCATION_MARKER;
    record->Extension =
        static_cast<KOP_ADAPTER_EXTENSION_FUNCTIONS*>(KOP_ALLOCATE(sizeof(KOP_ADAPTER_EXTENSION_FUNCTIONS)));
    return record;
}

// The extension table goes first, because the pointer to it is stored in the record. A test that
// frees the table itself has to set Extension to null, or it would be freed twice here.
void FreeRecord(KOP_ADAPTER_HANDLE record) {
    KOP_FREE(record->Extension);
    KOP_FREE(record);
}

// Gives each test two complete records, of which only Valid is entered in the handle table. A call
// refused for Stale but accepted for Valid therefore shows that the dispatcher looks the handle up
// and does not just trust the record's contents.
class DispatchTest : public ::testing::Test {
protected:
    DispatchTest() {
        Valid = NewRecord();
        Stale = NewRecord();
        // This entry is what makes Valid a good handle. Stale is deliberately left out.
        Global_KopAdapters[kTableIndex] = Valid;
        Record = {};
    }
    ~DispatchTest() override {
        // The entry is cleared before the record is freed, so the global table does not keep a
        // pointer to released memory for the next test.
        Global_KopAdapters[kTableIndex] = nullptr;
        FreeRecord(Valid);
        FreeRecord(Stale);
    }

    // As a member it exists before the constructor body allocates the records and until after the
    // destructor body has freed them.
    TestHost Host;
    KOP_ADAPTER_HANDLE Valid;
    KOP_ADAPTER_HANDLE Stale;  // a record that is not (or no longer) in the handle table
};

// ---- The generated rows ----

struct Row {
    // The slot number from the list, used in failure traces. TEST_ROW stores 0, and the row
    // builders overwrite it right after push_back.
    int Number;
    const char* Dispatcher;
    // The answer for a null handle and for a record outside the handle table. It comes from the
    // list, since dispatchers differ in it.
    uint64_t BadHandle;
    // The answer for a good handle whose slot is null.
    uint64_t EmptySlot;
    // Positions, counted from 1 after the handle, of the arguments the dispatcher refuses when
    // they are null or 0. It is empty for a dispatcher that checks no argument.
    std::vector<int> Checked;
    // One result shared by all positions in Checked. It is 0 and not used when Checked is empty.
    uint64_t NullResult;
    // The sentinel after conversion to the slot's result type, so it equals what an unchanged
    // pass-through returns.
    uint64_t SentinelResult;
    // Fills (or empties) the slot of a record's table with the recording implementation.
    void (*Fill)(KOP_ADAPTER_HANDLE record, bool filled);
    // Calls the dispatcher with distinct arguments (argument "missing" null or 0); gives its result.
    uint64_t (*Call)(KOP_ADAPTER_HANDLE first, int missing);
    // The numbers Recorder should have stored for a call with nothing missing.
    std::vector<uint64_t> (*ExpectedArguments)();
};

// Pastes the row's kind onto the name to choose how its empty-slot result is found. Each kind
// hands back the value from the list, except plain_lanport.
#define TEST_EMPTY_RESULT(kind, value) TEST_EMPTY_RESULT_##kind(value)
#define TEST_EMPTY_RESULT_plain_status(value) value
#define TEST_EMPTY_RESULT_plain_param(value) value
#define TEST_EMPTY_RESULT_plain_query(value) value
#define TEST_EMPTY_RESULT_plain_zero(value) value
#define TEST_EMPTY_RESULT_plain_default(value) value
#define TEST_EMPTY_RESULT_plain_queuecount(value) value
#define TEST_EMPTY_RESULT_plain_progmode(value) value
#define TEST_EMPTY_RESULT_custom(value) value
// The list value is dropped here: with an empty slot the answer depends on the adapter's location,
// and NewRecord packs kLanFunction into it. For a port with another location this expectation does
// not hold.
#define TEST_EMPTY_RESULT_plain_lanport(value) kLanFunction
#define TEST_EMPTY_RESULT_ext_handle(value) value
#define TEST_EMPTY_RESULT_ext_vf(value) value

// The checks column is a nested pair: a parenthesized list of positions and one result. An entry
// such as ((1, 3), R) loses its outer parentheses here, its inner ones in TEST_CHECKED_2, and ends
// as a vector of 1 and 3.
#define TEST_CHECKED(checks) TEST_CHECKED_1(KOP_UNPAREN checks)
// This extra step lets the comma freed by KOP_UNPAREN be seen as an argument separator. Passed
// straight to TEST_CHECKED_2, the pair would still count as a single argument.
#define TEST_CHECKED_1(...) TEST_CHECKED_2(__VA_ARGS__)
#define TEST_CHECKED_2(numbers, result) \
    std::vector<int> { KOP_UNPAREN numbers }
// Takes the result half of the same pair. The positions are unpacked as well, only to learn
// whether there are any.
#define TEST_NULL_RESULT(checks) TEST_NULL_RESULT_1(KOP_UNPAREN checks)
#define TEST_NULL_RESULT_1(...) TEST_NULL_RESULT_2(__VA_ARGS__)
// Puts the result first and the unpacked positions last, so that they become the variadic part of
// TEST_NULL_RESULT_4.
#define TEST_NULL_RESULT_2(numbers, result) TEST_NULL_RESULT_3(result, KOP_UNPAREN numbers)
#define TEST_NULL_RESULT_3(...) TEST_NULL_RESULT_4(__VA_ARGS__)
// With positions present this expands to the result plus 0; without them __VA_OPT__ removes the
// result and just 0 is left. A row without checks therefore does not need a result that can be
// cast.
#define TEST_NULL_RESULT_4(result, ...) \
    __VA_OPT__(static_cast<uint64_t>(result) +) uint64_t { 0 }

// Builds one Row from a list entry. The three outer lambdas capture nothing, so they convert to
// the plain function pointers in Row; anything that varies per call, such as the handle or the
// missing argument, has to come in as a parameter. Argument types are taken from the slot, not
// from the dispatcher, and results pass through AsNumber so that all rows share one type.
#define TEST_ROW(name, dispatcher, table_of, kind, bad, empty, checks)                                                 \
    Row {                                                                                                              \
        0, #dispatcher, static_cast<uint64_t>(bad), static_cast<uint64_t>(TEST_EMPTY_RESULT(kind, empty)),             \
            TEST_CHECKED(checks), TEST_NULL_RESULT(checks),                                                            \
            AsNumber(Sentinel<SlotTraits<decltype(table_of::name)>::Result>()),                                        \
            [](KOP_ADAPTER_HANDLE record, bool filled) {                                                               \
                TEST_TABLE_##table_of(record).name =                                                                   \
                    filled ? SlotTraits<decltype(table_of::name)>::Recording : nullptr;                                \
            },                                                                                                         \
            [](KOP_ADAPTER_HANDLE first, int missing) {                                                                \
                using Arguments = SlotTraits<decltype(table_of::name)>::Arguments;                                     \
                auto arguments =                                                                                       \
                    MakeArguments<Arguments>(missing, std::make_index_sequence<std::tuple_size_v<Arguments>>());       \
                return std::apply([first](auto... a) { return AsNumber(dispatcher(TEST_FIRST_##kind(first), a...)); }, \
                                  arguments);                                                                          \
            },                                                                                                         \
            [] {                                                                                                       \
                using Arguments = SlotTraits<decltype(table_of::name)>::Arguments;                                     \
                return AsNumbers(                                                                                      \
                    MakeArguments<Arguments>(0, std::make_index_sequence<std::tuple_size_v<Arguments>>()));            \
            }                                                                                                          \
    }

// The adapter table is part of the record, while the extension table is reached through a pointer.
// Fill therefore needs Extension to be non-null for extension rows.
#define TEST_TABLE_KOP_ADAPTER_FUNCTIONS(record) (record)->Functions
#define TEST_TABLE_KOP_ADAPTER_EXTENSION_FUNCTIONS(record) (*(record)->Extension)
// The first argument: the handle itself, or for VF dispatchers a VF record whose parent it is.
#define TEST_FIRST_plain_status(handle) handle
#define TEST_FIRST_plain_param(handle) handle
#define TEST_FIRST_plain_query(handle) handle
#define TEST_FIRST_plain_zero(handle) handle
#define TEST_FIRST_plain_default(handle) handle
#define TEST_FIRST_plain_queuecount(handle) handle
#define TEST_FIRST_plain_progmode(handle) handle
#define TEST_FIRST_plain_lanport(handle) handle
#define TEST_FIRST_custom(handle) handle
#define TEST_FIRST_ext_handle(handle) handle
// Evaluated on every call, so each call of a VF dispatcher gets a freshly filled VF record. Being
// a macro, it may name VfOf before that function is defined, as long as the rows are built further
// down.
#define TEST_FIRST_ext_vf(handle) VfOf(handle)

// A VF record per parent handle (null for a null handle), kept for the test's lifetime.
KOP_VF_STRUCTURE VfRecords[4];
// Counts up without being reset; only its remainder by 4 matters.
int NextVfRecord = 0;
// Hands out the four records in turn: calls 0 to 3 use records 0 to 3, and call 4 uses record 0
// again. A returned pointer keeps its parent only for the next three calls, which is enough
// because the rows check it right after the call.
KOP_VF_HANDLE VfOf(KOP_ADAPTER_HANDLE parent) {
    // A null parent gives a null VF handle, so the null-handle check reaches VF dispatchers as a
    // null first argument and not as a record with a null parent.
    if (parent == nullptr) return nullptr;
    KOP_VF_STRUCTURE& record = VfRecords[NextVfRecord++ % 4];
    record = {nullptr, parent};
    return &record;
}

// Whether a slot got the handle itself, or for a VF dispatcher a VF record of the handle.
bool IsHandleOrItsVf(uintptr_t first, KOP_ADAPTER_HANDLE handle) {
    if (first == reinterpret_cast<uintptr_t>(handle)) return true;
    for (const KOP_VF_STRUCTURE& record : VfRecords) {
        // The address alone is not enough: the record must still name the expected adapter as its
        // parent.
        if (first == reinterpret_cast<uintptr_t>(&record)) return record.Parent == handle;
    }
    return false;
}

// The slot list is included as code, with KOP_SLOT defined to turn each entry into a row. New list
// entries are thus tested without a change here.
std::vector<Row> AdapterRows() {
    std::vector<Row> rows;
// KOP_IF keeps the push_back only for entries whose dispatcher is generated. Hand-written
// dispatchers produce no row, as their checks or arguments may not follow the common pattern, and
// several have tests of their own below.
#define KOP_SLOT(number, name, result, params, args, kind, bad, empty, checks, dispatcher)        \
    KOP_IF(KOP_GENERATED(kind, dispatcher))                                                       \
    (rows.push_back(TEST_ROW(name, dispatcher, KOP_ADAPTER_FUNCTIONS, kind, bad, empty, checks)); \
     rows.back().Number = number;)
// Entries of this form expand to nothing, but the macro has to exist for the list to compile.
#define KOP_SLOT_NOHANDLE(...)
#include "kopslots_i.def"
#undef KOP_SLOT
#undef KOP_SLOT_NOHANDLE
    return rows;
}

// Gives KOP_IF a literal 1 or 0 for each kind in the extension list. A new kind needs a line here,
// and if it is generated also one each among the TEST_EMPTY_RESULT_ and TEST_FIRST_ macros.
#define TEST_EXT_GENERATED(kind) TEST_EXT_GENERATED_##kind
#define TEST_EXT_GENERATED_ext_handle 1
#define TEST_EXT_GENERATED_ext_vf 1
#define TEST_EXT_GENERATED_custom 0

// Works like AdapterRows, but on the extension table and with the kinds chosen by
// TEST_EXT_GENERATED.
std::vector<Row> ExtensionRows() {
    std::vector<Row> rows;
// The kind also decides the first argument: ext_handle rows pass the adapter handle, ext_vf rows a
// VF record that has it as parent.
#define KOP_EXT_SLOT(number, name, result, params, args, kind, bad, empty, checks, dispatcher)              \
    KOP_IF(TEST_EXT_GENERATED(kind))                                                                        \
    (rows.push_back(TEST_ROW(name, dispatcher, KOP_ADAPTER_EXTENSION_FUNCTIONS, kind, bad, empty, checks)); \
     rows.back().Number = number;)
#define KOP_EXT_SLOT_NOHANDLE(...)
#include "kopextslots_i.def"
#undef KOP_EXT_SLOT
#undef KOP_EXT_SLOT_NOHANDLE
    return rows;
}

// The checks every generated dispatcher of a table makes, row by row.
void CheckRows(const std::vector<Row>& rows, KOP_ADAPTER_HANDLE valid, KOP_ADAPTER_HANDLE stale) {
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.Dispatcher) + " (slot " + std::to_string(row.Number) + ")");
        // Both records get a working slot, so a refusal for the stale one cannot come from an
        // empty slot.
        row.Fill(valid, true);
        row.Fill(stale, true);

        // From here up to the check of Calls, every call has to be refused, so one count covers
        // them all.
        Record = {};
        EXPECT_EQ(row.Call(nullptr, 0), row.BadHandle) << "null handle";
        EXPECT_EQ(row.Call(stale, 0), row.BadHandle) << "released handle";
        // Each checked argument is tried with both handles to pin down the order of checks. With a
        // bad handle and a bad argument the handle's answer wins; only with a good handle does the
        // argument's answer appear.
        for (int number : row.Checked) {
            EXPECT_EQ(row.Call(stale, number), row.BadHandle) << "released handle and argument " << number;
            EXPECT_EQ(row.Call(valid, number), row.NullResult) << "argument " << number;
        }
        EXPECT_EQ(Record.Calls, 0) << "a family was called";

        // If the sentinel equalled one of the refusal results, the pass-through check would prove
        // nothing. A failing ASSERT returns from CheckRows, so the rows after it are not run.
        ASSERT_NE(row.SentinelResult, row.BadHandle);
        ASSERT_NE(row.SentinelResult, row.EmptySlot);
        EXPECT_EQ(row.Call(valid, 0), row.SentinelResult);
        // Exactly one call: the refused ones above did not count, and the dispatcher must not call
        // its slot twice.
        EXPECT_EQ(Record.Calls, 1);
        EXPECT_EQ(Record.Arguments, row.ExpectedArguments()) << "arguments changed on the way";
        EXPECT_TRUE(IsHandleOrItsVf(Record.First, valid)) << "the slot did not get the handle";

        // Only the valid record's slot is emptied. The next call passes the handle check and then
        // meets the null slot.
        row.Fill(valid, false);
        Record = {};
        EXPECT_EQ(row.Call(valid, 0), row.EmptySlot) << "empty slot";
        EXPECT_EQ(Record.Calls, 0);
        // Leaves both tables as they were, so a row cannot find a slot filled by the row before
        // it.
        row.Fill(stale, false);
    }
}

// Runs the common checks over the generated rows of the adapter list. The lower bound on the row
// count keeps the test from passing without doing anything if the list or its filter yields too
// few rows.
TEST_F(DispatchTest, EveryAdapterDispatcher_ChecksHandleArgumentsAndSlot_ThenPassesThroughUnchanged) {
    const std::vector<Row> rows = AdapterRows();
    // The plain dispatchers: all but the hand-written ones of each area.
    ASSERT_GT(rows.size(), 200u);
    CheckRows(rows, Valid, Stale);
}

TEST_F(DispatchTest, EveryExtensionDispatcher_ChecksHandleArgumentsAndSlot_ThenPassesThroughUnchanged) {
    const std::vector<Row> rows = ExtensionRows();
    // An exact count, so adding a generated slot to the extension list or changing an entry's kind
    // to or from custom means changing this number too.
    ASSERT_EQ(rows.size(), 26u);
    CheckRows(rows, Valid, Stale);
}

// ---- Results the table fixes, spelled out ----

TEST_F(DispatchTest, ReservedSlots_GiveTheirEmptySlotResultOnEveryAdapter) {
    // No slot is filled in this test, so the answers come from the dispatchers alone.
    EXPECT_EQ(KopReserved205(Valid), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopReserved209(Valid, Buffer), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopReserved210(Valid), KOP_NOT_IMPLEMENTED);
    // The one exception in this group: it answers 0 and not a status that says the call is
    // missing.
    EXPECT_EQ(KopReserved234(Valid), 0u);
    EXPECT_EQ(KopReserved235(Valid), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopReserved236(Valid), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopReserved412(Valid, 1, Buffer, 4, nullptr), KOP_NOT_IMPLEMENTED);
}

// For this dispatcher a null output gives the same status as a bad handle, so a caller cannot tell
// the two apart. The slot is filled to show that the refusal happens before the slot is reached.
TEST_F(DispatchTest, GetLinkCapabilities_NullOutput_AdapterHandleInvalidEvenForValidHandle) {
    Valid->Functions.GetLinkCapabilities = SlotTraits<decltype(Valid->Functions.GetLinkCapabilities)>::Recording;
    EXPECT_EQ(KopGetLinkCapabilities(Valid, nullptr), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(Record.Calls, 0);
}

// The answer for a null output is the same for a good, a stale and a null handle, so here the
// state of the handle does not show in the result.
TEST_F(DispatchTest, GetPhyId_NullOutput_InvalidParameterForAnyHandle) {
    Valid->Functions.GetPhyId = SlotTraits<decltype(Valid->Functions.GetPhyId)>::Recording;
    EXPECT_EQ(KopGetPhyId(Valid, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetPhyId(Stale, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopGetPhyId(nullptr, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(Record.Calls, 0);
}

TEST_F(DispatchTest, GetLanPort_EmptySlot_GivesPciFunctionOfLocation) {
    // Covers all eight function numbers a PCI device can have. The other location fields are
    // non-zero, so bits leaking from them into the answer would be noticed.
    for (uint32_t function = 0; function < 8; function++) {
        Valid->Location.Packed = KopMakePackedLocation(1, 0x80, 0x1F, function);
        EXPECT_EQ(KopGetLanPort(Valid), function);
    }
    // The stale record's location holds function 5, yet the answer is 0: a record outside the
    // handle table does not have its location reported.
    EXPECT_EQ(KopGetLanPort(Stale), 0u);
}

TEST_F(DispatchTest, QueueCounts_EmptySlot_OneQueue_BadHandle_Zero) {
    // The two refusals differ: an empty slot counts as one queue, a bad handle as none.
    EXPECT_EQ(KopGetTxQueueCount(Valid), 1u);
    EXPECT_EQ(KopGetRxQueueCount(Valid), 1u);
    EXPECT_EQ(KopGetTxQueueCount(Stale), 0u);
    EXPECT_EQ(KopGetRxQueueCount(nullptr), 0u);
}

TEST_F(DispatchTest, DefaultValueDispatchers_GiveTheirDefaultForBadHandleAndEmptySlot) {
    // These dispatchers return a value and no status, and they give the same default for a bad
    // handle as for an empty slot. A caller cannot learn from the value which of the two it met.
    for (KOP_ADAPTER_HANDLE handle : {Valid, Stale}) {
        EXPECT_EQ(KopGetPhyAddress(handle), 0xFFFFFFFFu);
        EXPECT_EQ(KopGetAdapterFamily(handle), 0xFFFFFFFFu);
        EXPECT_EQ(KopGetTxMode(handle), 2u);
        EXPECT_EQ(KopGetSfpType(handle), 2u);
        EXPECT_EQ(KopGetMediaType(handle), 0xFFFFu);
    }
    // Unlike the group above, this dispatcher has separate defaults: 1 for a bad handle and 3 for
    // an empty slot.
    EXPECT_EQ(KopGetFlashProgrammingMode(Stale), 1u);
    EXPECT_EQ(KopGetFlashProgrammingMode(Valid), 3u);
}

// ---- Dispatchers whose arguments differ from their slot's ----

TEST_F(DispatchTest, ManageabilityCrcs_PassUpdateOrVerifyModeLast) {
    // Update and verify share this one slot. The dispatchers tell it which is meant through an
    // extra last argument that their own callers do not pass.
    Valid->Functions.EvaluateManageabilityCrcs =
        SlotTraits<decltype(Valid->Functions.EvaluateManageabilityCrcs)>::Recording;
    auto* image = reinterpret_cast<uint16_t*>(Buffer);
    EXPECT_EQ(KopUpdateManageabilityCrcs(Valid, image, 0x12345), Sentinel<uint32_t>());
    // The caller's two arguments arrive unchanged, followed by mode 1 for update. The verify call
    // below ends in 0.
    EXPECT_EQ(Record.Arguments, (std::vector<uint64_t>{AsNumber(image), 0x12345, 1}));
    EXPECT_EQ(KopVerifyManageabilityCrcs(Valid, image, 7), Sentinel<uint32_t>());
    EXPECT_EQ(Record.Arguments, (std::vector<uint64_t>{AsNumber(image), 7, 0}));

    // The two accepted calls above have already counted, so the record is cleared before the
    // refusals are checked.
    Record = {};
    EXPECT_EQ(KopUpdateManageabilityCrcs(Stale, image, 1), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(KopVerifyManageabilityCrcs(nullptr, image, 1), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(Record.Calls, 0);
    Valid->Functions.EvaluateManageabilityCrcs = nullptr;
    EXPECT_EQ(KopVerifyManageabilityCrcs(Valid, image, 1), KOP_NOT_IMPLEMENTED);
}

// Written only by the stub below. The null check in the test relies on it still being null until
// the first accepted call.
uint8_t* ChecksumImage = nullptr;
// This slot's signature has no handle, so its single parameter is the image itself. A stub of its
// own keeps that clearer than Recorder, which would file the image under First.
uint32_t UpdateChecksumInImageStub(uint8_t* image) {
    ChecksumImage = image;
    return 0x77;
}

TEST_F(DispatchTest, UpdateChecksumInImage_SlotGetsTheImageOnly) {
    // Checked before the slot is filled, which covers the empty-slot answer.
    EXPECT_EQ(KopUpdateChecksumInImage(Valid, Buffer), KOP_NOT_IMPLEMENTED);
    Valid->Functions.UpdateChecksumInImage = &UpdateChecksumInImageStub;
    // The stale record gets the stub as well, so only the handle check can keep it from running.
    Stale->Functions.UpdateChecksumInImage = &UpdateChecksumInImageStub;
    EXPECT_EQ(KopUpdateChecksumInImage(Stale, Buffer), KOP_ADAPTER_HANDLE_INVALID);
    // Still null, so the refused call did not reach the stub.
    EXPECT_EQ(ChecksumImage, nullptr);
    EXPECT_EQ(KopUpdateChecksumInImage(Valid, Buffer), 0x77u);
    EXPECT_EQ(ChecksumImage, Buffer);
}

// 64 bytes hold 16 words of 4 bytes, so the valid word indexes are 0 to 15.
uint32_t MsixTableSize(KOP_ADAPTER_HANDLE) { return 64; }

// The dispatcher asks the size slot first, compares the index with that size, and then calls the
// read or write slot with the byte offset added as last argument. Without a size slot there is no
// limit to check against, and the call answers that it is not implemented.
TEST_F(DispatchTest, MsixWords_IndexCheckedAgainstTableSize_SlotGetsByteOffset) {
    uint32_t value = 0;
    EXPECT_EQ(KopReadMsixMemory32(Valid, 0, &value), KOP_NOT_IMPLEMENTED);  // no table size
    Valid->Functions.GetMsixMemorySize = &MsixTableSize;
    Valid->Functions.ReadMsixMemory32 = SlotTraits<decltype(Valid->Functions.ReadMsixMemory32)>::Recording;
    Valid->Functions.WriteMsixMemory32 = SlotTraits<decltype(Valid->Functions.WriteMsixMemory32)>::Recording;

    // Index 15 is the last valid word: its byte offset is 15 x 4 = 60, and the word ends exactly
    // at 64.
    EXPECT_EQ(KopReadMsixMemory32(Valid, 15, &value), Sentinel<uint32_t>());
    EXPECT_EQ(Record.Arguments, (std::vector<uint64_t>{15, AsNumber(&value), 60}));
    // Here the added offset is 3 x 4 = 12.
    EXPECT_EQ(KopWriteMsixMemory32(Valid, 3, 0xABCD), Sentinel<uint32_t>());
    EXPECT_EQ(Record.Arguments, (std::vector<uint64_t>{3, 0xABCD, 12}));

    Record = {};
    // The first index out of range: 16 x 4 = 64 is already the end of the table.
    EXPECT_EQ(KopReadMsixMemory32(Valid, 16, &value), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopWriteMsixMemory32(Valid, 16, 1), KOP_INVALID_PARAMETER);
    // index x 4 wraps to 4 in 32 bits: still out of range
    EXPECT_EQ(KopReadMsixMemory32(Valid, 0x40000001, &value), KOP_INVALID_PARAMETER);
    // Comparing the wrapped byte offset 4 with 64 would let this write through, so the range check
    // must not depend on a 32-bit product.
    EXPECT_EQ(KopWriteMsixMemory32(Valid, 0x40000001, 1), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopReadMsixMemory32(Valid, 0, nullptr), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopReadMsixMemory32(Stale, 0, &value), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(Record.Calls, 0);
}

// The interim module-update dispatchers, while the flash area has not written its own.
#if !defined(KOP_CUSTOM_KopUpdateFlashModule)
TEST_F(DispatchTest, UpdateFlashModule_SlotGetsOffsetZero_RefusesModule38AndEmptyImage) {
    // Both slots take a flash offset that the dispatchers' callers do not pass. The dispatchers
    // put 0 in its place, between the module and the image.
    Valid->Functions.UpdateFlashModule = SlotTraits<decltype(Valid->Functions.UpdateFlashModule)>::Recording;
    Valid->Functions.UpdateFlashModuleEx = SlotTraits<decltype(Valid->Functions.UpdateFlashModuleEx)>::Recording;
    EXPECT_EQ(KopUpdateFlashModule(Valid, 39, Buffer, 100), Sentinel<uint32_t>());
    EXPECT_EQ(Record.Arguments, (std::vector<uint64_t>{39, 0, AsNumber(Buffer), 100}));
    // The Ex form adds the caller's last argument, 0x8 here, unchanged at the end.
    EXPECT_EQ(KopUpdateFlashModuleEx(Valid, 37, Buffer, 10, 0x8), Sentinel<uint32_t>());
    EXPECT_EQ(Record.Arguments, (std::vector<uint64_t>{37, 0, AsNumber(Buffer), 10, 0x8}));

    Record = {};
    // The plain form refuses 38 and the Ex form refuses 40, while 39 and 37 went through above.
    // The refusal is tied to particular module numbers and not to a range.
    EXPECT_EQ(KopUpdateFlashModule(Valid, 38, Buffer, 100), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopUpdateFlashModuleEx(Valid, 40, Buffer, 100, 0), KOP_INVALID_PARAMETER);
    // A null image and a size of 0 are each refused on their own, with the other argument being
    // good.
    EXPECT_EQ(KopUpdateFlashModule(Valid, 1, nullptr, 100), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopUpdateFlashModule(Valid, 1, Buffer, 0), KOP_INVALID_PARAMETER);
    // All arguments are good here, so the status can only come from the handle check.
    EXPECT_EQ(KopUpdateFlashModule(Stale, 1, Buffer, 1), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(Record.Calls, 0);
}
#endif

// Callers must be able to tell that nothing was done, so a good handle with good arguments gets a
// status that says so and not success. Bad input is still refused with its own status.
TEST_F(DispatchTest, DispatchersAwaitingTheirArea_AnswerNotImplementedNeverSuccess) {
#if !defined(KOP_CUSTOM_KopCalculateMaxPacketSize)
    uint32_t size = 0;
    EXPECT_EQ(KopCalculateMaxPacketSize(Valid, &size), KOP_NOT_IMPLEMENTED);
    // With a null output the answer is the bad-handle status, even though the handle is good.
    EXPECT_EQ(KopCalculateMaxPacketSize(Valid, nullptr), KOP_ADAPTER_HANDLE_INVALID);
#endif
    EXPECT_EQ(KopSetLinkMode(Valid, 1), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopSetLinkMode(Stale, 1), KOP_ADAPTER_HANDLE_INVALID);
    // Buffer only stands for a non-null output. Its contents are not looked at afterwards.
    auto* info = reinterpret_cast<KOP_PHY_FLASH_INFO*>(Buffer);
    EXPECT_EQ(KopDetectPhyFlash(Valid, info), KOP_NOT_IMPLEMENTED);
    // This dispatcher reports a released handle as an invalid parameter, unlike KopSetLinkMode
    // just above.
    EXPECT_EQ(KopDetectPhyFlash(Stale, info), KOP_INVALID_PARAMETER);
    EXPECT_EQ(KopDetectPhyEeprom(Valid, reinterpret_cast<KOP_PHY_EEPROM_INFO*>(Buffer)), KOP_NOT_IMPLEMENTED);
}

// ---- Extension table dispatchers written by hand ----

KOP_VF_STRUCTURE FamilyVf;
// What the stub returns. Like the switch below it is a global that outlives a test, so a test that
// changes it has to put it back.
uint32_t VfInitializeStatus = 0;
// Chooses whether the stub puts its own record in place of the one it was given or leaves that one
// alone.
bool VfInitializeReplaces = true;
// The VF handle the stub found on entry, which shows what the dispatcher prepared before the call.
KOP_VF_HANDLE VfSeenByFamily = nullptr;

// Plays the part of the family's open. The VF handle is used both ways: the dispatcher passes a
// provisional record in, and the value left there on return is what the family wants to use.
uint32_t VfInitializeAdapterStub(KOP_ADAPTER_HANDLE handle, uint32_t /*vf_number*/, KOP_VF_HANDLE* vf_handle,
                                 uint32_t /*init_flags*/) {
    Record.Calls++;
    Record.First = reinterpret_cast<uintptr_t>(handle);
    // Has to be read before the next line may overwrite it.
    VfSeenByFamily = *vf_handle;
    if (VfInitializeReplaces) *vf_handle = &FamilyVf;
    return VfInitializeStatus;
}

TEST_F(DispatchTest, VfInitializeAdapter_FamilySeesProvisionalRecordWithParent_AndReplacesIt) {
    Valid->Extension->VfInitializeAdapter = &VfInitializeAdapterStub;
    KOP_VF_HANDLE vf = nullptr;
    EXPECT_EQ(KopVfInitializeAdapter(Valid, 2, &vf, 0), KOP_SUCCESS);
    // The caller passed a null handle in, so a non-null one here was made by the dispatcher. It is
    // compared by address only, since the family has replaced it by now.
    ASSERT_NE(VfSeenByFamily, nullptr);
    EXPECT_NE(VfSeenByFamily, &FamilyVf);
    EXPECT_EQ(vf, &FamilyVf);
    EXPECT_EQ(Record.First, reinterpret_cast<uintptr_t>(Valid));
}

TEST_F(DispatchTest, VfInitializeAdapter_FamilyKeepsProvisionalRecord_CallerGetsIt) {
    Valid->Extension->VfInitializeAdapter = &VfInitializeAdapterStub;
    // The stub now leaves the provisional record in place, so that record has to reach the caller.
    VfInitializeReplaces = false;
    KOP_VF_HANDLE vf = nullptr;
    EXPECT_EQ(KopVfInitializeAdapter(Valid, 2, &vf, 0), KOP_SUCCESS);
    // Put back before the assertion below, because a failing ASSERT leaves the test at once and
    // would hand the changed switch to later tests.
    VfInitializeReplaces = true;
    ASSERT_NE(vf, nullptr);
    // The dispatcher has set the parent itself, as the stub does not touch the record. VF
    // dispatchers later find the adapter through this field.
    EXPECT_EQ(vf->Parent, Valid);
    // After a successful open the record belongs to the caller, so the test frees it.
    KOP_FREE(vf);
}

TEST_F(DispatchTest, VfInitializeAdapter_NotOpened_NoRecordLeftBehind) {
    Valid->Extension->VfInitializeAdapter = &VfInitializeAdapterStub;
    Stale->Extension->VfInitializeAdapter = &VfInitializeAdapterStub;
    // Starts out non-null so that the null check below shows the dispatcher clearing the output,
    // and not just leaving it alone.
    KOP_VF_HANDLE vf = &FamilyVf;
    EXPECT_EQ(KopVfInitializeAdapter(Stale, 1, &vf, 0), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(vf, nullptr);
    // Without a place to store the handle, the call is refused with the bad-handle status before
    // the family is asked.
    EXPECT_EQ(KopVfInitializeAdapter(Valid, 1, nullptr, 0), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(Record.Calls, 0);

    // The harder case: the family is called, keeps the provisional record and then fails. The
    // caller must get the family's status but no handle.
    VfInitializeReplaces = false;
    VfInitializeStatus = KOP_ADAPTER_INITIALIZATION_FAILED;
    EXPECT_EQ(KopVfInitializeAdapter(Valid, 1, &vf, 0), KOP_ADAPTER_INITIALIZATION_FAILED);
    VfInitializeReplaces = true;
    VfInitializeStatus = 0;
    // No record is handed out after a failed open, so the caller has nothing to free.
    EXPECT_EQ(vf, nullptr);

    Valid->Extension->VfInitializeAdapter = nullptr;
    // Set to non-null again, because the output has to be cleared for an empty slot as well.
    vf = &FamilyVf;
    EXPECT_EQ(KopVfInitializeAdapter(Valid, 1, &vf, 0), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(vf, nullptr);
}

// Set only by the stub below. The test relies on it being null until the first accepted call.
uint32_t* ETrackOut = nullptr;
// The slot takes the output pointer and no handle. The dispatcher must therefore check the handle
// itself, since the slot could not notice a bad one.
uint32_t ETrackStub(uint32_t* offset) {
    ETrackOut = offset;
    *offset = 0x34;
    return 0;
}

TEST_F(DispatchTest, GetOriginalETrackIdOffset_SlotGetsOnlyTheOutput_ReleasedHandleRefused) {
    uint32_t offset = 0;
    // The slot is still empty at this point.
    EXPECT_EQ(KopGetOriginalETrackIdOffset(Valid, &offset), KOP_NOT_IMPLEMENTED);
    Valid->Extension->GetOriginalETrackIdOffset = &ETrackStub;
    Stale->Extension->GetOriginalETrackIdOffset = &ETrackStub;
    EXPECT_EQ(KopGetOriginalETrackIdOffset(Stale, &offset), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(KopGetOriginalETrackIdOffset(nullptr, &offset), KOP_ADAPTER_HANDLE_INVALID);
    // A null output gives the same status as a bad handle.
    EXPECT_EQ(KopGetOriginalETrackIdOffset(Valid, nullptr), KOP_ADAPTER_HANDLE_INVALID);
    // None of the three refused calls reached the stub.
    EXPECT_EQ(ETrackOut, nullptr);
    EXPECT_EQ(KopGetOriginalETrackIdOffset(Valid, &offset), KOP_SUCCESS);
    // The slot writes straight into the caller's variable, without a copy in between.
    EXPECT_EQ(ETrackOut, &offset);
    EXPECT_EQ(offset, 0x34u);
}

TEST_F(DispatchTest, WriteAquantiaPhyFlashPage_FamilyPageWritePassedThrough_ReleasedHandleRefused) {
    Valid->Extension->WriteAquantiaPhyFlashPage =
        SlotTraits<decltype(Valid->Extension->WriteAquantiaPhyFlashPage)>::Recording;
    // Filled for the stale record too, so that the refusal below comes from the handle check and
    // not from an empty slot.
    Stale->Extension->WriteAquantiaPhyFlashPage = Valid->Extension->WriteAquantiaPhyFlashPage;
    EXPECT_EQ(KopWriteAquantiaPhyFlashPage(Stale, Buffer, 4096, 0x2000), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(Record.Calls, 0);
    EXPECT_EQ(KopWriteAquantiaPhyFlashPage(Valid, Buffer, 4096, 0x2000), Sentinel<uint32_t>());
    // Buffer, size and address arrive in the caller's order, with nothing added by the dispatcher.
    EXPECT_EQ(Record.Arguments, (std::vector<uint64_t>{AsNumber(Buffer), 4096, 0x2000}));
}

TEST_F(DispatchTest, VfDispatchers_NullOrOrphanedVfHandle_AdapterHandleInvalid) {
    Valid->Extension->VfReset = SlotTraits<decltype(Valid->Extension->VfReset)>::Recording;
    Valid->Extension->VfSendMessageToPf = SlotTraits<decltype(Valid->Extension->VfSendMessageToPf)>::Recording;
    // Only the parent matters to the dispatcher here. The record can live on the stack because the
    // recording slot keeps just its address as a number.
    KOP_VF_STRUCTURE vf{nullptr, Valid};
    // The VF handle and its parent are good, so the refusal comes from the null message.
    EXPECT_EQ(KopVfSendMessageToPf(&vf, nullptr, 8), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(KopVfReset(nullptr), KOP_ADAPTER_HANDLE_INVALID);
    // The VF record itself can be read, but the dispatcher must also look its parent up in the
    // handle table and refuse it there.
    KOP_VF_STRUCTURE orphan{nullptr, Stale};  // its parent adapter was released
    EXPECT_EQ(KopVfReset(&orphan), KOP_ADAPTER_HANDLE_INVALID);
    EXPECT_EQ(Record.Calls, 0);
    EXPECT_EQ(KopVfReset(&vf), Sentinel<uint32_t>());
    // The slot gets the VF handle itself, and not the parent adapter that was used for the check.
    EXPECT_EQ(Record.First, reinterpret_cast<uintptr_t>(&vf));
}

TEST_F(DispatchTest, ExtensionDispatchers_FamilyWithoutExtensionSlots_NotImplemented) {
    KOP_VF_STRUCTURE vf{nullptr, Valid};
    uint32_t queue = 0;
    // The extension table exists here, but its slots are empty.
    EXPECT_EQ(KopEnableQueue(Valid, 0, 1), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopVfSendAdminQCmd(&vf, Buffer, 32, nullptr, 0, 0), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopVfGetCurrentTxQueue(&vf, &queue), KOP_NOT_IMPLEMENTED);
    // Null and 0 as arguments do not change the answer for an empty slot.
    EXPECT_EQ(KopPreserveFeatureConfig(Valid, nullptr, 0), KOP_NOT_IMPLEMENTED);
    // The pointer has to be cleared after this, both for the checks below and because the
    // fixture's destructor passes it to KOP_FREE again.
    KOP_FREE(Valid->Extension);
    Valid->Extension = nullptr;  // a record without an extension table
    // A missing table must be noticed before a slot is read from it, and has to give the same
    // answer as an empty slot.
    EXPECT_EQ(KopDisableQueue(Valid, 0, 0), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopVfReset(&vf), KOP_NOT_IMPLEMENTED);
    EXPECT_EQ(KopGetOriginalETrackIdOffset(Valid, &queue), KOP_NOT_IMPLEMENTED);
}


// ---- After a plain open of a module-4 port ----

// The slots module 4's filler gives a port (its open fills the same ones).
const std::set<std::string> kPellSlots = {
    "InitializeAdapter", "ReleaseAdapter", "StartAdapter", "StopAdapter", "ResetAdapter", "InitAdapterFunctions",
    "GetAdapterFamily", "GetRegisterSetAddress", "ReadMacRegister32", "WriteMacRegister32",
    "ReadIndexedMacRegister32", "WriteIndexedMacRegister32", "ReadAdapterMacAddress", "WriteMacAddressToEeprom",
    "GetEepromSize", "ReadEeprom16", "WriteEeprom16", "UpdateEepromChecksum", "CalculateEepromChecksum",
    "WriteEepromImage", "WriteEepromImageToBuffer", "GetFlashSize", "GetFlashChipId", "GetFlashChipIdString",
    "ReadFlash32", "ReadFlash16", "ReadFlash8", "ReadFlashImage", "WriteFlashImage", "EraseFlashImage", "VerifyFlash",
    "WriteStatusRegister", "ReadPhyRegister16", "ReadPhyRegister16Ex", "WritePhyRegister16", "WritePhyRegister16Ex",
    "GetPhyId", "GetPhyAddress", "ResetLink", "GetLinkState", "GetLinkSettings", "GetLinkCapabilities",
    "HasLinkChanged", "AllocateTransmitResources", "AllocateReceiveResources", "FreeTransmitResources",
    "FreeReceiveResources", "SetTransmitUnit", "SetReceiveUnit", "GetTxQueueCount", "GetRxQueueCount",
    "SetCurrentTxQueue", "SetCurrentRxQueue", "GetTxResourceAllocationAmount", "GetTransmitDescriptorCountOnQueue",
    "GetReceiveResourceCountOnQueue", "LoadPackets", "TransmitPackets", "TransmitDataOnQueue",
    "TransmitDataOnQueueAndConfirm", "ReceiveDataOnQueue", "GetTransmitResourceCountOnQueue",
    "GetAdapterStatistics", "ClearAdapterStatistics", "UpdateTxRxStatistics",
};

class DispatchAfterOpenTest : public PellModuleTest {};

// What the table gives a module-4 port answers from the port; every plain dispatcher of a slot it
// leaves out answers as an empty slot; once released, every call is refused as a bad handle.
TEST_F(DispatchAfterOpenTest, Module4Port_GivenCallsAnswerFromThePort_OthersEmpty_ReleasedRefused) {
    // A set drops repeated names, so a name listed twice would also make this count fall short.
    ASSERT_EQ(kPellSlots.size(), 65u);
    ASSERT_EQ(Open("mac=0x7A4F5E010203 wire=loopback"), KOP_SUCCESS);
    // The model's counters are read again after the adapter is released, so the test needs it to
    // outlive the handle.
    emu::EmuPellModel& port = Model(0);
    // A marker for outputs that are not compared. No row expects this value as a real output.
    constexpr uint64_t kAny = ~0ull;
    constexpr uint32_t kBadStatus = KOP_ADAPTER_HANDLE_INVALID;
    // Static, so the lambdas below can use it without capturing it.
    static uint8_t frame[128];
    for (uint32_t i = 0; i < sizeof(frame); ++i) frame[i] = static_cast<uint8_t>(i == 0 ? 0xFF : i);
    struct Given {
        // Has to be the slot's name as written in kPellSlots, because Filled is checked against
        // that set.
        const char* Name;
        uint64_t Bad;   // the dispatcher's answer for a released handle
        uint64_t Want;  // its answer after the plain open
        uint64_t Out;   // what it hands back (kAny: not checked)
        bool Port;      // it reaches the port's registers
        std::function<uint64_t(KOP_ADAPTER_HANDLE, uint64_t*)> Run;
        bool Filled = true;  // the table gives the slot (else the dispatcher's own fall-back answers)
    };
    // In this order: the queue rows build on the ones before them.
    const Given given[] = {
        {"GetAdapterFamily", 0xFFFFFFFF, 4, kAny, false,
         [](KOP_ADAPTER_HANDLE h, uint64_t*) { return KopGetAdapterFamily(h); }},
        {"GetRegisterSetAddress", 0, 1, kPellPort0Base, false,
         [](KOP_ADAPTER_HANDLE h, uint64_t* out) { return KopGetRegisterSetAddress(h, out) != nullptr; }},
        {"WriteMacRegister32", kBadStatus, 0, kAny, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t*) { return KopWriteMacRegister32(h, 4092, 0x1234); }},
        {"ReadMacRegister32", 1, 0, 0x1234, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t* out) {
             uint32_t value = 0;
             // Reads back the register that the row before this one wrote with 0x1234, so swapping
             // the two rows would break the check.
             const uint32_t status = KopReadMacRegister32(h, 4092, &value);
             *out = value;
             return status;
         }},
        {"WriteIndexedMacRegister32", 1, 0, kAny, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t*) { return KopWriteIndexedMacRegister32(h, 0x2008, 0x55); }},
        {"ReadIndexedMacRegister32", 1, 0, 0x55, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t* out) {
             uint32_t value = 0;
             // Depends on the 0x55 written to the same index by the row above.
             const uint32_t status = KopReadIndexedMacRegister32(h, 0x2008, &value);
             *out = value;
             return status;
         }},
        {"ReadAdapterMacAddress", kBadStatus, 0, 0x7A4F5E010203, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t* out) {
             uint8_t mac[6] = {};
             const uint32_t status = KopReadAdapterMacAddress(h, mac);
             *out = 0;
             // Puts the first address byte into the highest place, so bytes 7A 4F 5E 01 02 03
             // become 0x7A4F5E010203, the address given to Open.
             for (uint8_t byte : mac) *out = *out << 8 | byte;
             return status;
         }},
        {"GetEepromSize", kBadStatus, 0, 1024, false,
         [](KOP_ADAPTER_HANDLE h, uint64_t* out) {
             uint32_t size = 0;
             const uint32_t status = KopGetEepromSize(h, &size);
             *out = size;
             return status;
         }},
        {"WriteEeprom16", kBadStatus, 0, kAny, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t*) { return KopWriteEeprom16(h, 1023, 0xBEEF); }},
        {"ReadEeprom16", kBadStatus, 0, 0xBEEF, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t* out) {
             uint16_t value = 0;
             // Reads index 1023, one below the size of 1024 reported earlier, and expects the
             // 0xBEEF that the row above wrote there.
             const uint32_t status = KopReadEeprom16(h, 1023, &value);
             *out = value;
             return status;
         }},
        {"CalculateEepromChecksum", kBadStatus, 0, kAny, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t*) {
             uint16_t checksum = 0;
             return KopCalculateEepromChecksum(h, &checksum);
         }},
        {"UpdateEepromChecksum", kBadStatus, 0, kAny, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t*) { return KopUpdateEepromChecksum(h); }},
        {"WriteEepromImageToBuffer", kBadStatus, 0, 0x5A5A, false,
         [](KOP_ADAPTER_HANDLE h, uint64_t* out) {
             // The destination starts as 0 and the image is 0x5A5A throughout, so finding 0x5A5A
             // at word 1000 shows that the copy got that far.
             std::vector<uint16_t> image(1024, 0x5A5A), destination(1024, 0);
             const uint32_t status =
                 KopWriteEepromImageToBuffer(h, image.data(), 1024, 1, destination.data(), 1024);
             *out = destination[1000];
             return status;
         }},
        {"GetFlashSize", kBadStatus, 0, 0x100000, false,
         [](KOP_ADAPTER_HANDLE h, uint64_t* out) {
             uint32_t size = 0;
             const uint32_t status = KopGetFlashSize(h, &size);
             *out = size;
             return status;
         }},
        {"GetFlashChipId", kBadStatus, 0, 0x2020, false,
         [](KOP_ADAPTER_HANDLE h, uint64_t* out) {
             uint16_t id = 0;
             const uint32_t status = KopGetFlashChipId(h, &id);
             *out = id;
             return status;
         }},
        {"ReadFlash32", kBadStatus, 0, 0x4C50454C, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t* out) {
             uint32_t value = 0;
             const uint32_t status = KopReadFlash32(h, 4, &value);
             *out = value;
             return status;
         }},
        {"ReadFlash16", kBadStatus, 0, 0x4C50, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t* out) {
             uint16_t value = 0;
             const uint32_t status = KopReadFlash16(h, 5, &value);
             *out = value;
             return status;
         }},
        {"ReadFlash8", kBadStatus, 0, 0xA5, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t* out) {
             uint8_t value = 0;
             const uint32_t status = KopReadFlash8(h, 1, &value);
             *out = value;
             return status;
         }},
        {"VerifyFlash", kBadStatus, KOP_FLASH_IMAGE_BAD, 0, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t* out) {
             // The first bytes as the port reads them back, then a byte that differs.
             uint8_t image[8] = {};
             // The image is taken from the flash itself, so the first verify must succeed with 0.
             // On a released handle the reads are refused as well, and only the verify status
             // counts.
             for (uint32_t i = 0; i < 8; ++i) static_cast<void>(KopReadFlash8(h, i, &image[i]));
             uint32_t mismatch = 0;
             *out = KopVerifyFlash(h, 0, image, 8, &mismatch, nullptr);
             // Flipping one byte in the middle makes the second verify fail, and its status is the
             // row's result.
             image[6] ^= 0xFF;
             return KopVerifyFlash(h, 0, image, 8, &mismatch, nullptr);
         }},
        {"GetPhyAddress", 0xFFFFFFFF, 0, kAny, false,
         [](KOP_ADAPTER_HANDLE h, uint64_t*) { return KopGetPhyAddress(h); }},
        {"GetPhyId", 1, 0, kAny, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t*) {
             uint32_t id = 0;
             return KopGetPhyId(h, &id);
         }},
        {"WritePhyRegister16Ex", kBadStatus, 0, kAny, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t*) { return KopWritePhyRegister16Ex(h, 30, 0x1234, 0x5678); }},
        {"ReadPhyRegister16Ex", kBadStatus, 0, 0x5678, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t* out) {
             uint16_t value = 0;
             // Expects the 0x5678 that the row above wrote to the same register.
             const uint32_t status = KopReadPhyRegister16Ex(h, 30, 0x1234, &value);
             *out = value;
             return status;
         }},
        {"GetLinkCapabilities", kBadStatus, 0, kAny, false,
         [](KOP_ADAPTER_HANDLE h, uint64_t*) {
             uint32_t capabilities = 0;
             return KopGetLinkCapabilities(h, &capabilities);
         }},
        {"GetLinkSettings", kBadStatus, 0, 36, false,
         [](KOP_ADAPTER_HANDLE h, uint64_t* out) {
             // Zeroed first, so the size of 36 that the row expects must have been filled in by
             // the call.
             KOP_LINK_SETTINGS settings{};
             const uint32_t status = KopGetLinkSettings(h, &settings);
             *out = settings.Size;
             return status;
         }},
        {"StartAdapter", kBadStatus, 0, kAny, true, [](KOP_ADAPTER_HANDLE h, uint64_t*) { return KopStartAdapter(h); }},
        {"SetTransmitUnit", kBadStatus, 0, kAny, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t*) { return KopSetTransmitUnit(h, 1); }},
        {"SetReceiveUnit", kBadStatus, 0, kAny, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t*) { return KopSetReceiveUnit(h, 1); }},
        {"GetLinkState", kBadStatus, 0, kAny, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t*) {
             KOP_LINK_STATE state{};
             return KopGetLinkState(h, &state);
         }},
        {"SetCurrentTxQueue", kBadStatus, 0, kAny, false,
         [](KOP_ADAPTER_HANDLE h, uint64_t*) { return KopSetCurrentTxQueue(h, 0); }},
        {"SetCurrentRxQueue", kBadStatus, 0, kAny, false,
         [](KOP_ADAPTER_HANDLE h, uint64_t*) { return KopSetCurrentRxQueue(h, 0); }},
        {"TransmitDataOnQueueAndConfirm", kBadStatus, 0, kAny, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t*) {
             // Sends 128 bytes on the loopback wire chosen in Open. It needs the adapter started
             // and both units switched on, which the rows before it do.
             return KopTransmitDataOnQueueAndConfirm(h, 0, frame, sizeof(frame), 500, nullptr);
         }},
        {"ReceiveDataOnQueue", kBadStatus, 0, sizeof(frame), true,
         [](KOP_ADAPTER_HANDLE h, uint64_t* out) {
             uint8_t back[256] = {};
             // Works both ways: 256 is the room offered, and on return it holds the length of the
             // frame received. The row expects 128, the frame sent by the transmit row.
             uint32_t size = sizeof(back);
             const uint32_t status = KopReceiveDataOnQueue(h, 0, back, &size, nullptr);
             *out = size;
             return status;
         }},
        {"GetTransmitResourceCountOnQueue", kBadStatus, 0, kAny, false,
         [](KOP_ADAPTER_HANDLE h, uint64_t*) {
             uint32_t count = 0;
             return KopGetTransmitResourceCountOnQueue(h, 0, &count);
         }},
        {"UpdateTxRxStatistics", kBadStatus, 0, kAny, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t*) { return KopUpdateTxRxStatistics(h, 1, 1); }},
        {"GetAdapterStatistics", kBadStatus, 0, kAny, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t*) {
             uint64_t block[19] = {};
             return KopGetAdapterStatistics(h, block, sizeof(block));
         }},
        {"ClearAdapterStatistics", kBadStatus, 0, kAny, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t*) { return KopClearAdapterStatistics(h); }},
        {"StopAdapter", kBadStatus, 0, kAny, true, [](KOP_ADAPTER_HANDLE h, uint64_t*) { return KopStopAdapter(h); }},
        // Left out by the table: the dispatchers fall back to words of the port's EEPROM.
        {"ReadMacAddressFromEeprom", kBadStatus, 0, 1, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t* out) {
             uint8_t mac[6] = {};
             const uint32_t status = KopReadMacAddressFromEeprom(h, 0, mac);
             uint16_t words[3] = {};
             for (uint32_t i = 0; i < 3; ++i) static_cast<void>(KopReadEeprom16(h, i, &words[i]));
             *out = 1;
             // Each word holds two address bytes, the low one first: byte 2 is the low half of
             // words[1] and byte 3 its high half. One difference turns the result to 0 for good.
             for (uint32_t i = 0; i < 6; ++i) *out &= mac[i] == static_cast<uint8_t>(words[i / 2] >> (8 * (i % 2)));
             return status;
         },
         false},
        {"ReadMacAddressFromEeprom", kBadStatus, KOP_ADAPTER_DOES_NOT_SUPPORT_FEATURE, kAny, false,
         [](KOP_ADAPTER_HANDLE h, uint64_t*) {
             uint8_t mac[6] = {};
             // Index 0 is answered from the EEPROM in the row above, but index 1 is refused as a
             // feature the adapter does not support.
             return KopReadMacAddressFromEeprom(h, 1, mac);
         },
         false},
        {"ReadPartNumber", kBadStatus, 0, 1, true,
         [](KOP_ADAPTER_HANDLE h, uint64_t* out) {
             uint32_t part = 0;
             const uint32_t status = KopReadPartNumber(h, &part);
             uint16_t high = 0, low = 0;
             // Word 8 is the upper half of the part number and word 9 the lower: 0x1234 and 0x5678
             // would give 0x12345678.
             static_cast<void>(KopReadEeprom16(h, 8, &high));
             static_cast<void>(KopReadEeprom16(h, 9, &low));
             *out = part == (uint32_t{high} << 16 | low);
             return status;
         },
         false},
        // The generic module check answers: the port names no flash module as supported.
        {"VerifyNvmModule", kBadStatus, KOP_MODULE_DOES_NOT_SUPPORT_DEVICE, 0x77, false,
         [](KOP_ADAPTER_HANDLE h, uint64_t* out) {
             uint8_t image[16] = {};
             // The row expects 0x77 back, so a module refused as unsupported must leave the
             // caller's mismatch output alone.
             uint32_t mismatch = 0x77;
             const uint32_t status = KopVerifyNvmModule(h, image, sizeof(image), 1, &mismatch, nullptr);
             *out = mismatch;
             return status;
         },
         false},
    };
    for (const Given& row : given) {
        SCOPED_TRACE(row.Name);
        // Ties the row to the slot list: a row marked as filled must be in kPellSlots, and a row
        // answered by a fall-back must not.
        ASSERT_EQ(kPellSlots.count(row.Name), row.Filled ? 1u : 0u);
        // Taken anew for each row, so accesses made by earlier rows do not count for this one.
        const uint64_t accesses = port.WindowReads + port.WindowWrites;
        uint64_t out = 0;
        EXPECT_EQ(row.Run(Handle, &out), row.Want);
        if (row.Out != kAny) {
            EXPECT_EQ(out, row.Out);
        }
        // Only rows marked so are checked for register access. A false in that field makes no
        // claim that the port stays untouched.
        if (row.Port) {
            EXPECT_GT(port.WindowReads + port.WindowWrites, accesses) << "the port was not reached";
        }
    }

    // Every plain dispatcher of a slot the table leaves out.
    const std::vector<Row> rows = AdapterRows();
    size_t empty = 0;
    for (const Row& row : rows) {
        std::string slot = row.Dispatcher;
        // Cuts the prefix off the dispatcher's name: "KopGetLanPort" becomes "GetLanPort", the
        // form used in kPellSlots.
        slot = slot.substr(slot.find("Kop") + 3);
        if (kPellSlots.count(slot) != 0) continue;
        // An empty lan-port slot answers the location's function: port 0.
        const uint64_t want = slot == "GetLanPort" ? 0 : row.EmptySlot;
        // GetLanPort cannot use row.EmptySlot here: that value is function 5, which NewRecord
        // packs into its own records, and this handle comes from a real open.
        EXPECT_EQ(row.Call(Handle, 0), want) << row.Dispatcher;
        ++empty;
    }
    // Guards against a name mismatch or a short list that would skip nearly all rows and leave the
    // loop with nothing to check.
    EXPECT_GT(empty, 200u);
    // The set above covers adapter slots only. For this port every generated extension dispatcher
    // has to answer as if its slot were empty.
    for (const Row& row : ExtensionRows()) EXPECT_EQ(row.Call(Handle, 0), row.EmptySlot) << row.Dispatcher;

    // Keeps the old pointer value for the calls below, since Handle is cleared after the release.
    // The test itself does not look into the record any more.
    KOP_ADAPTER_HANDLE released = Handle;
    ASSERT_EQ(KopReleaseAdapter(Handle), KOP_SUCCESS);
    Handle = nullptr;
    // Taken after the release, because closing the port may use its registers.
    const uint64_t accesses = port.WindowReads + port.WindowWrites;
    for (const Given& row : given) {
        uint64_t out = 0;
        // Only the status matters now. The outputs are not compared, as a refused call has nothing
        // to report.
        EXPECT_EQ(row.Run(released, &out), row.Bad) << row.Name;
    }
    for (const Row& row : rows) EXPECT_EQ(row.Call(released, 0), row.BadHandle) << row.Dispatcher;
    // Equal counts mean that all the calls above were turned away before any of them touched the
    // registers.
    EXPECT_EQ(port.WindowReads + port.WindowWrites, accesses) << "a released port was reached";
}

}  // namespace

}  // namespace kopdispatch_test
