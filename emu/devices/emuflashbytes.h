// The bytes of an emulated flash, kept page by page: a page never written reads erased (0xFF) and
// takes no memory, so a large, mostly erased image costs only its written pages. The size is fixed
// when the flash is made. Reads beyond the end answer 0xFF and writes beyond it are dropped: the
// models check their own ranges, this only keeps a stray access harmless.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

namespace emu {

class EmuFlashBytes {
public:
    static constexpr size_t kPageSize = 4096;
    static constexpr uint8_t kErased = 0xFF;

    EmuFlashBytes() = default;
    explicit EmuFlashBytes(size_t size) { Assign(size, kErased); }
    // The bytes of a whole image; its erased pages are not kept.
    explicit EmuFlashBytes(const std::vector<uint8_t>& bytes);
    EmuFlashBytes(const EmuFlashBytes& other) { *this = other; }
    EmuFlashBytes& operator=(const EmuFlashBytes& other);
    EmuFlashBytes(EmuFlashBytes&&) noexcept = default;
    EmuFlashBytes& operator=(EmuFlashBytes&&) noexcept = default;
    // The whole flash takes the bytes of an image (and its size).
    EmuFlashBytes& operator=(const std::vector<uint8_t>& bytes) { return *this = EmuFlashBytes(bytes); }

    size_t size() const { return Size_; }
    bool empty() const { return Size_ == 0; }
    // A new size with every byte `value` (erased pages are not kept).
    void Assign(size_t size, uint8_t value);

    uint8_t Read(size_t at) const;
    uint8_t operator[](size_t at) const { return Read(at); }
    // The two bytes at `at` as a little-endian word (a 16-bit word of an image).
    uint16_t ReadLe16(size_t at) const;
    void Write(size_t at, uint8_t value);
    // Programming: only bits that are set can be cleared.
    void Program(size_t at, uint8_t value) { Write(at, static_cast<uint8_t>(Read(at) & value)); }

    void ReadRange(size_t at, uint8_t* out, size_t count) const;
    std::vector<uint8_t> ReadRange(size_t at, size_t count) const;
    void WriteRange(size_t at, const uint8_t* data, size_t count);
    void WriteRange(size_t at, const std::vector<uint8_t>& data) { WriteRange(at, data.data(), data.size()); }
    void Fill(size_t at, size_t count, uint8_t value);
    // Copies count bytes from one place to another; the ranges may overlap.
    void Move(size_t to, size_t from, size_t count);
    // Whether the bytes at `at` equal data (false when the range leaves the flash).
    bool Equal(size_t at, const uint8_t* data, size_t count) const;
    std::vector<uint8_t> Bytes() const { return ReadRange(0, Size_); }
    bool operator==(const EmuFlashBytes& other) const;
    bool operator==(const std::vector<uint8_t>& bytes) const { return bytes.size() == Size_ && Equal(0, bytes.data(), Size_); }

    // Page by page, for the store: the page's bytes, or null for a page never written.
    size_t PageCount() const { return Pages_.size(); }
    const uint8_t* PageData(size_t page) const { return Pages_[page] ? Pages_[page]->data() : nullptr; }
    // Bytes that pages hold (for measurements and tests of the sparseness).
    size_t HeldBytes() const;

    // Reading iterator, for the standard algorithms and ranges of bytes.
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = uint8_t;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = uint8_t;
        const_iterator() = default;
        const_iterator(const EmuFlashBytes* flash, size_t at) : Flash_(flash), At_(at) {}
        uint8_t operator*() const { return Flash_->Read(At_); }
        uint8_t operator[](difference_type n) const { return Flash_->Read(At_ + static_cast<size_t>(n)); }
        const_iterator& operator++() { return ++At_, *this; }
        const_iterator operator++(int) { const_iterator old = *this; ++At_; return old; }
        const_iterator& operator--() { return --At_, *this; }
        const_iterator operator--(int) { const_iterator old = *this; --At_; return old; }
        const_iterator& operator+=(difference_type n) { At_ += static_cast<size_t>(n); return *this; }
        const_iterator& operator-=(difference_type n) { At_ -= static_cast<size_t>(n); return *this; }
        friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
            return static_cast<difference_type>(a.At_) - static_cast<difference_type>(b.At_);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.At_ == b.At_; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.At_ <=> b.At_; }

    private:
        const EmuFlashBytes* Flash_ = nullptr;
        size_t At_ = 0;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, Size_}; }

private:
    using Page = std::array<uint8_t, kPageSize>;
    // The page holding `at`, made (erased) when it is not there yet.
    uint8_t* Writable(size_t at);

    size_t Size_ = 0;
    std::vector<std::unique_ptr<Page>> Pages_;
};

}  // namespace emu
