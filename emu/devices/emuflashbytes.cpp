/*
 * Stores a flash image as a table of 4096-byte pages in which a null entry stands for a page of
 * 0xFF bytes. Reads answer 0xFF for a null entry, and writes allocate its page through Writable
 * only when they bring a byte other than 0xFF. The range methods cut their work at page borders,
 * so each step touches one table entry. Fill can turn a held page back into a null entry, so a
 * pointer into a page must not be kept across it.
 */
#include "devices/emuflashbytes.h"

#include <algorithm>
#include <cstring>

namespace emu {

namespace {

// Compares the range with itself shifted by one byte: if the first byte is 0xFF and each byte
// equals its successor, all are 0xFF. The zero test comes first, so data[0] is not read and count
// - 1 does not wrap.
bool AllErased(const uint8_t* data, size_t count) {
    return count == 0 || (data[0] == EmuFlashBytes::kErased && std::memcmp(data, data + 1, count - 1) == 0);
}

}  // namespace

EmuFlashBytes::EmuFlashBytes(const std::vector<uint8_t>& bytes) {
    Assign(bytes.size(), kErased);
    WriteRange(0, bytes.data(), bytes.size());
}

EmuFlashBytes& EmuFlashBytes::operator=(const EmuFlashBytes& other) {
    // Without this test a self-assignment would clear the very pages it is about to copy.
    if (this == &other) return *this;
    Size_ = other.Size_;
    Pages_.clear();
    Pages_.resize(other.Pages_.size());
    for (size_t i = 0; i < Pages_.size(); ++i)
        if (other.Pages_[i]) Pages_[i] = std::make_unique<Page>(*other.Pages_[i]);
    return *this;
}

void EmuFlashBytes::Assign(size_t size, uint8_t value) {
    Size_ = size;
    Pages_.clear();
    // Rounds up, so 4097 bytes get two entries and 0 bytes none; the new entries are null and
    // already read as 0xFF.
    Pages_.resize((size + kPageSize - 1) / kPageSize);
    if (value != kErased) Fill(0, size, value);
}

uint8_t EmuFlashBytes::Read(size_t at) const {
    if (at >= Size_) return kErased;
    const auto& page = Pages_[at / kPageSize];
    return page ? (*page)[at % kPageSize] : kErased;
}

uint16_t EmuFlashBytes::ReadLe16(size_t at) const {
    const size_t in_page = at % kPageSize;
    // The two bytes may lie in different pages: at 4095 the low byte comes from page 0 and the
    // high one from page 1. At the last byte of the flash the high half reads 0xFF.
    if (at + 1 >= Size_ || in_page + 1 == kPageSize) return static_cast<uint16_t>(Read(at) | Read(at + 1) << 8);
    const auto& page = Pages_[at / kPageSize];
    if (!page) return 0xFFFF;
    return static_cast<uint16_t>((*page)[in_page] | (*page)[in_page + 1] << 8);
}

// Does no range check: callers must ensure at < Size_.
uint8_t* EmuFlashBytes::Writable(size_t at) {
    auto& page = Pages_[at / kPageSize];
    if (!page) {
        page = std::make_unique<Page>();
        // make_unique zeroes the array, so without this fill the page's other bytes would change
        // from 0xFF to 0.
        page->fill(kErased);
    }
    return page->data() + at % kPageSize;
}

void EmuFlashBytes::Write(size_t at, uint8_t value) {
    if (at >= Size_) return;
    if (const auto& page = Pages_[at / kPageSize]) {
        (*page)[at % kPageSize] = value;
        return;
    }
    if (value != kErased) *Writable(at) = value;
}

void EmuFlashBytes::ReadRange(size_t at, uint8_t* out, size_t count) const {
    while (count != 0) {
        if (at >= Size_) {
            std::memset(out, kErased, count);
            return;
        }
        // With at 4000, count 200 and 8192 bytes of flash, the steps are 96 and then 104.
        const size_t step = std::min({count, kPageSize - at % kPageSize, Size_ - at});
        const auto& page = Pages_[at / kPageSize];
        if (page)
            std::memcpy(out, page->data() + at % kPageSize, step);
        else
            std::memset(out, kErased, step);
        at += step;
        out += step;
        count -= step;
    }
}

std::vector<uint8_t> EmuFlashBytes::ReadRange(size_t at, size_t count) const {
    // Erased to begin with: only the pages held are copied in (a whole image is mostly erased).
    std::vector<uint8_t> out(count, kErased);
    for (size_t done = 0; done < count && at + done < Size_;) {
        const size_t from = at + done;
        const size_t step = std::min({count - done, kPageSize - from % kPageSize, Size_ - from});
        const auto& page = Pages_[from / kPageSize];
        if (page) std::memcpy(out.data() + done, page->data() + from % kPageSize, step);
        done += step;
    }
    return out;
}

void EmuFlashBytes::WriteRange(size_t at, const uint8_t* data, size_t count) {
    while (count != 0 && at < Size_) {
        const size_t step = std::min({count, kPageSize - at % kPageSize, Size_ - at});
        // Erased bytes written over a page never written leave it unwritten.
        if (Pages_[at / kPageSize] || !AllErased(data, step)) std::memcpy(Writable(at), data, step);
        at += step;
        data += step;
        count -= step;
    }
}

void EmuFlashBytes::Fill(size_t at, size_t count, uint8_t value) {
    while (count != 0 && at < Size_) {
        const size_t step = std::min({count, kPageSize - at % kPageSize, Size_ - at});
        auto& page = Pages_[at / kPageSize];
        // In a 5000-byte flash, erasing 904 bytes from 4096 ends at Size_ and so drops the short
        // page 1. A partial erase of a held page keeps it allocated, even if all its bytes are
        // then 0xFF.
        if (value == kErased && at % kPageSize == 0 && (step == kPageSize || at + step == Size_)) {
            page.reset();  // a whole page erased (the last one may be short) is a page never written
        } else if (page || value != kErased) {
            std::memset(Writable(at), value, step);
        }
        at += step;
        count -= step;
    }
}

void EmuFlashBytes::Move(size_t to, size_t from, size_t count) {
    if (to == from || count == 0) return;
    // Through a copy of the source: overlapping ranges move as with memmove.
    WriteRange(to, ReadRange(from, count));
}

bool EmuFlashBytes::Equal(size_t at, const uint8_t* data, size_t count) const {
    // Subtracting avoids the wrap that at + count could suffer with a huge count.
    if (at > Size_ || count > Size_ - at) return false;
    uint8_t chunk[kPageSize];
    while (count != 0) {
        const size_t step = std::min(count, kPageSize - at % kPageSize);
        ReadRange(at, chunk, step);
        if (std::memcmp(chunk, data, step) != 0) return false;
        at += step;
        data += step;
        count -= step;
    }
    return true;
}

// Compares contents, not allocation: a held page full of 0xFF equals a null entry.
bool EmuFlashBytes::operator==(const EmuFlashBytes& other) const {
    if (Size_ != other.Size_) return false;
    static const Page erased = [] {
        Page page;
        page.fill(kErased);
        return page;
    }();
    for (size_t i = 0; i < Pages_.size(); ++i) {
        const uint8_t* mine = Pages_[i] ? Pages_[i]->data() : erased.data();
        const uint8_t* theirs = other.Pages_[i] ? other.Pages_[i]->data() : erased.data();
        // Limits the last page to bytes inside the flash: with a size of 5000, page 1 compares
        // 904.
        const size_t length = std::min(kPageSize, Size_ - i * kPageSize);
        if (mine != theirs && std::memcmp(mine, theirs, length) != 0) return false;
    }
    return true;
}

// Counts whole pages, so a 5000-byte flash holding both its pages gives 8192.
size_t EmuFlashBytes::HeldBytes() const {
    size_t held = 0;
    for (const auto& page : Pages_)
        if (page) held += kPageSize;
    return held;
}

}  // namespace emu
