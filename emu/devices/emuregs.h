// The register kit every device model uses: a register is a row {name, offset, width, reset value,
// writable bits, write-one-to-clear bits, read-only, clear-on-read, read hook, write hook}; a model's
// concerns each contribute a table of rows, the model indexes them once, and one generic read and
// write applies them. Registers without a row are plain storage. Bit fields are named once
// (`EmuRegField`), and `EmuRegFile::Pulse` sets bits now and clears them after a time on the virtual
// clock.
//
// A read: the row's read hook, given the stored value, answers (no hook: the stored value); a
// clear-on-read row then stores 0. A write: a read-only row ignores it; otherwise the stored value
// becomes (old & ~writable & ~(value & w1c)) | (value & writable & ~w1c), then the write hook runs
// with the stored value. A row marked `kEmuRegHookStores` leaves storing to its write hook, which
// gets the value as written.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace emu {

class EmuHost;

// A named bit field: `Shift` and `Width` in bits.
struct EmuRegField {
    uint32_t Shift;
    uint32_t Width;

    constexpr uint32_t Mask() const { return (Width >= 32 ? 0xFFFFFFFFu : ((1u << Width) - 1)) << Shift; }
    constexpr uint32_t Get(uint32_t value) const { return (value & Mask()) >> Shift; }
    constexpr uint32_t With(uint32_t value, uint32_t field) const {
        return (value & ~Mask()) | ((field << Shift) & Mask());
    }
};

// Where an access falls: the register's offset and, in an array row, the element's index.
struct EmuRegAt {
    uint32_t Offset;
    uint32_t Index;
};

enum : uint32_t {
    kEmuRegReadOnly = 1u << 0,     // writes are ignored
    kEmuRegClearOnRead = 1u << 1,  // a read stores 0 after answering
    kEmuRegHookStores = 1u << 2,   // the write hook stores (or not) the value as written
    kEmuRegModelFlags = 0xFFFF0000u,  // bits the kit leaves to the model for marks of its own
};

template <class Model>
struct EmuRegRow {
    using ReadHook = uint32_t (*)(Model&, EmuRegAt, uint32_t stored);
    using WriteHook = void (*)(Model&, EmuRegAt, uint32_t value);

    const char* Name;
    uint32_t Offset;
    uint32_t Count = 1;  // elements of an array row, `Stride` bytes apart
    uint32_t Stride = 4;
    uint32_t Width = 32;  // bits of the register; the others read 0 and are not stored
    uint32_t Reset = 0;
    uint32_t Writable = 0xFFFFFFFFu;
    uint32_t W1c = 0;
    uint32_t Flags = 0;
    ReadHook Read = nullptr;
    WriteHook Write = nullptr;

    constexpr uint32_t End() const { return Offset + (Count - 1) * Stride + 4; }
    constexpr uint32_t WidthMask() const { return Width >= 32 ? 0xFFFFFFFFu : (1u << Width) - 1; }
};

// A model's rows, from its concerns' tables, sorted by offset. A dword claimed by two rows is a
// fault of the model: the index refuses it when built (once per model type).
template <class Model>
class EmuRegIndex {
public:
    using Row = EmuRegRow<Model>;

    EmuRegIndex(std::initializer_list<std::span<const Row>> tables) {
        for (auto table : tables)
            for (const Row& row : table) Rows_.push_back(&row);
        std::sort(Rows_.begin(), Rows_.end(), [](const Row* a, const Row* b) { return a->Offset < b->Offset; });
        for (size_t i = 0; i < Rows_.size(); ++i) {
            const Row& row = *Rows_[i];
            if (row.Count == 0 || row.Stride < 4 || (row.Offset & 3) || (row.Stride & 3))
                throw std::logic_error(std::string("register row ") + row.Name + " is malformed");
            for (size_t j = i + 1; j < Rows_.size() && Rows_[j]->Offset < row.End(); ++j)
                if (Overlaps(row, *Rows_[j]))
                    throw std::logic_error(std::string("register rows ") + row.Name + " and " + Rows_[j]->Name +
                                           " claim one register");
            Reach_.push_back(std::max(i == 0 ? 0 : Reach_[i - 1], row.End()));
        }
    }

    // The row holding `offset` (a dword offset) and the element's index, or null.
    const Row* Find(uint32_t offset, uint32_t& index) const {
        // The last row that starts at or before the offset; arrays may interleave, so look back.
        auto it = std::upper_bound(Rows_.begin(), Rows_.end(), offset,
                                   [](uint32_t at, const Row* row) { return at < row->Offset; });
        while (it != Rows_.begin()) {
            --it;
            const Row& row = **it;
            if (Claims(row, offset)) {
                index = (offset - row.Offset) / row.Stride;
                return &row;
            }
            if (Reach_[it - Rows_.begin()] <= offset) break;
        }
        return nullptr;
    }

    const std::vector<const Row*>& Rows() const { return Rows_; }

private:
    static bool Claims(const Row& row, uint32_t offset) {
        if (offset < row.Offset || offset >= row.End()) return false;
        return (offset - row.Offset) % row.Stride == 0;
    }
    static bool Overlaps(const Row& a, const Row& b) {
        for (uint32_t i = 0; i < b.Count; ++i)
            if (Claims(a, b.Offset + i * b.Stride)) return true;
        return false;
    }

    std::vector<const Row*> Rows_;
    std::vector<uint32_t> Reach_;  // the furthest End of the rows up to each one: where a lookup stops
};

// The rows found last, by dword (direct-mapped): a model keeps one per function so that the
// registers its driver polls skip the index's search. Enough entries that a mailbox's descriptor
// and error words and its control registers each keep their own.
template <class Model>
class EmuRegFindMemo {
public:
    const EmuRegRow<Model>* Find(const EmuRegIndex<Model>& index, uint32_t offset, uint32_t& element) {
        Entry& e = Entries_[(offset >> 2) & (kEntries - 1)];
        if (e.Offset != offset) {
            e.Row = index.Find(offset, e.Element);
            e.Offset = offset;
        }
        element = e.Element;
        return e.Row;
    }

private:
    static constexpr uint32_t kEntries = 64;
    struct Entry {
        uint32_t Offset = 1;  // no dword offset: empty
        uint32_t Element = 0;
        const EmuRegRow<Model>* Row = nullptr;
    };
    Entry Entries_[kEntries];
};

// A function's stored register values (sparse: an unset register reads 0) and its power-on values.
class EmuRegFile {
public:
    EmuRegFile() = default;
    EmuRegFile(const EmuRegFile&) = delete;  // its scheduled pulses point at it
    EmuRegFile& operator=(const EmuRegFile&) = delete;

    uint32_t Peek(uint32_t offset) const {
        const uint32_t* held = Held(offset & ~3u, false);
        return held == nullptr ? 0 : *held;
    }
    // The stored value; the reference holds until the next register is added.
    uint32_t& At(uint32_t offset) { return *const_cast<uint32_t*>(Held(offset & ~3u, true)); }
    void Poke(uint32_t offset, uint32_t value) { At(offset) = value; }

    // The present values become the power-on values; PowerOn() restores them.
    void KeepAsPowerOn() { PowerOn_ = Values_; }
    void PowerOn() {
        ForgetMemos();
        Values_ = PowerOn_;
    }
    uint32_t PowerOnValue(uint32_t offset) const {
        const uint32_t* held = PowerOn_.Find(offset & ~3u);
        return held == nullptr ? 0 : *held;
    }

    // Sets `bits` of the register now and clears them `ns` later on the virtual clock (unless the
    // file is gone by then). `ns` 0 clears nothing.
    void Pulse(EmuHost& host, uint32_t offset, uint32_t bits, uint64_t ns);

    // Answers true while the file exists: for work scheduled on the virtual clock.
    std::weak_ptr<bool> Alive() const { return Alive_; }

private:
    // Dword offset -> value in one open-addressed table (a model keeps a few dozen registers:
    // one block instead of a node each, copied whole for the power-on values). Entries move only
    // when the table grows.
    class Table {
    public:
        const uint32_t* Find(uint32_t dword) const {
            if (Slots_.empty()) return nullptr;
            for (size_t at = Home(dword);; at = (at + 1) & (Slots_.size() - 1)) {
                if (Slots_[at].Key == dword) return &Slots_[at].Value;
                if (Slots_[at].Key == kEmpty) return nullptr;
            }
        }
        // The entry of the dword, added as 0 when absent; `moved` tells whether older entries moved.
        uint32_t* Insert(uint32_t dword, bool* moved) {
            *moved = false;
            if (Slots_.empty()) {
                Grow();
                *moved = true;
            }
            for (size_t at = Home(dword);; at = (at + 1) & (Slots_.size() - 1)) {
                if (Slots_[at].Key == dword) return &Slots_[at].Value;
                if (Slots_[at].Key != kEmpty) continue;
                if ((Count_ + 1) * 4 > Slots_.size() * 3) {
                    Grow();
                    *moved = true;
                    bool again = false;
                    return Insert(dword, &again);
                }
                Slots_[at].Key = dword;
                ++Count_;
                return &Slots_[at].Value;
            }
        }

    private:
        static constexpr uint32_t kEmpty = 1;  // no dword offset
        struct Slot {
            uint32_t Key = kEmpty;
            uint32_t Value = 0;
        };
        // Fibonacci hashing: the top bits of the product, which every bit of the offset reaches.
        size_t Home(uint32_t dword) const { return ((dword >> 2) * 0x9E3779B1u) >> Shift_; }
        void Grow() {
            std::vector<Slot> old(Slots_.empty() ? 64 : Slots_.size() * 2);
            old.swap(Slots_);
            Shift_ = 32 - std::countr_zero(Slots_.size());
            for (const Slot& slot : old) {
                if (slot.Key == kEmpty) continue;
                size_t at = Home(slot.Key);
                while (Slots_[at].Key != kEmpty) at = (at + 1) & (Slots_.size() - 1);
                Slots_[at] = slot;
            }
        }
        std::vector<Slot> Slots_;  // a power of two of them, at most three quarters used
        size_t Count_ = 0;
        uint32_t Shift_ = 32;
    };

    // The entries found last, by dword (direct-mapped): a driver polls a few registers by turns (a
    // control and its data, a mailbox's words). Forgotten when the table grows or the whole set is
    // replaced.
    struct Memo {
        uint32_t Offset = 1;  // no dword offset: empty
        uint32_t* Value = nullptr;
    };
    static constexpr uint32_t kMemos = 64;
    static uint32_t MemoSlot(uint32_t dword) { return (dword >> 2) & (kMemos - 1); }
    void ForgetMemos() const {
        for (Memo& m : Memo_) m = Memo{};
    }
    uint32_t* Held(uint32_t dword, bool create) const {
        const Memo& m = Memo_[MemoSlot(dword)];
        if (m.Offset == dword) return m.Value;
        return Look(dword, create);
    }
    // The table's entry (added when `create`), remembered; out of line so that Held stays small.
    [[gnu::noinline]] uint32_t* Look(uint32_t dword, bool create) const {
        uint32_t* value = nullptr;
        if (create) {
            bool moved = false;
            value = Values_.Insert(dword, &moved);
            if (moved) ForgetMemos();
        } else {
            value = const_cast<uint32_t*>(Values_.Find(dword));
            if (value == nullptr) return nullptr;
        }
        Memo_[MemoSlot(dword)] = {dword, value};
        return value;
    }

    mutable Table Values_;
    Table PowerOn_;
    mutable Memo Memo_[kMemos];
    std::shared_ptr<bool> Alive_ = std::make_shared<bool>(true);
};

// Writes every row's reset value (each element of an array row) into the file.
template <class Model>
void EmuRegApplyResets(const EmuRegIndex<Model>& index, EmuRegFile& file) {
    for (const auto* row : index.Rows())
        if (row->Reset != 0)
            for (uint32_t i = 0; i < row->Count; ++i) file.Poke(row->Offset + i * row->Stride, row->Reset);
}

// The read of a dword whose row (null: none) and element the caller has found in the index.
template <class Model>
uint32_t EmuRegReadRow(Model& model, const EmuRegRow<Model>* row, uint32_t element, EmuRegFile& file,
                       uint32_t offset) {
    const uint32_t stored = file.Peek(offset);
    if (row == nullptr) return stored;
    const uint32_t value = (row->Read ? row->Read(model, {offset, element}, stored) : stored) & row->WidthMask();
    if (row->Flags & kEmuRegClearOnRead) file.Poke(offset, 0);
    return value;
}

// The write of a dword whose row (null: none) and element the caller has found in the index.
template <class Model>
void EmuRegWriteRow(Model& model, const EmuRegRow<Model>* row, uint32_t element, EmuRegFile& file, uint32_t offset,
                    uint32_t value) {
    if (row == nullptr) return file.Poke(offset, value);
    if (row->Flags & kEmuRegReadOnly) return;
    if (row->Flags & kEmuRegHookStores) {
        if (row->Write) row->Write(model, {offset, element}, value);
        return;
    }
    const uint32_t old = file.Peek(offset);
    const uint32_t kept = old & ~row->Writable & ~(value & row->W1c);
    const uint32_t stored = (kept | (value & row->Writable & ~row->W1c)) & row->WidthMask();
    file.Poke(offset, stored);
    if (row->Write) row->Write(model, {offset, element}, stored);
}

// The generic read of a dword: applies its row if it has one; `found` tells whether it had.
template <class Model>
uint32_t EmuRegRead(Model& model, const EmuRegIndex<Model>& index, EmuRegFile& file, uint32_t offset,
                    bool* found = nullptr) {
    uint32_t element = 0;
    const EmuRegRow<Model>* row = index.Find(offset, element);
    if (found != nullptr) *found = row != nullptr;
    return EmuRegReadRow(model, row, element, file, offset);
}

// The generic write of a dword: applies its row if it has one, else stores the value.
template <class Model>
void EmuRegWrite(Model& model, const EmuRegIndex<Model>& index, EmuRegFile& file, uint32_t offset, uint32_t value) {
    uint32_t element = 0;
    const EmuRegRow<Model>* row = index.Find(offset, element);
    EmuRegWriteRow(model, row, element, file, offset, value);
}

}  // namespace emu
