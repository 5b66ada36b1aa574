/*
 * Builds a synthetic NVM image for the 40G model and gives byte, word and dword access to it, over
 * either the image's own bytes or an emulated flash. A build fills one bank with the filler,
 * writes the fixed words and configuration sections, places the modules behind both banks while
 * setting their pointers, and sums the bank last. Bank contents are addressed in 16-bit words
 * relative to the bank, modules in bytes from the start of the image. Accesses past the end are
 * dropped on writing and read as ones. Contents follow from the options alone, so equal options
 * give equal images.
 */
#include "devices/brak/brakimage.h"

#include <algorithm>

namespace emu {

namespace {

// Computed in 64 bits, so a large bank or word number cannot wrap around and pass the callers'
// checks against the image size.
uint64_t BrakImageWordAt(uint32_t bank, uint32_t word) { return uint64_t{bank} * brakimage::kBankBytes + 2ull * word; }

// Length of each of the two areas, VPD and alternate auto-load, that the checksum leaves out.
constexpr uint32_t kBrakImageAreaWords = 512;
constexpr uint32_t kBrakImageBankWords = brakimage::kBankBytes / 2;

// Lays the modules out one after another and writes the bank's words; one call per image.
class BrakImageWriter {
public:
    // Keeps references to the image and the options, so both must outlive the writer.
    BrakImageWriter(BrakImage& image, const BrakImageOptions& o) : I_(image), O_(o), B_(o.Bank) {}

    // The order matters. The filler overwrites the whole bank, so it goes first; Fixed sets module
    // pointers to 0xFFFF, which placing a module later replaces; the checksum covers what all the
    // other steps wrote and so has to be last.
    void Build() {
        I_.ValidBank = B_;
        // The valid bank: named words, the rest the filler.
        I_.FillBankWords(B_, O_.Filler);
        Fixed();
        Sections();
        if (O_.Flat)
            FlatModules();
        else
            StructuredModules();
        if (O_.Checksum) W(0x3F, I_.Checksum(B_));
    }

private:
    void W(uint32_t word, uint16_t value) { I_.SetWord(B_, word, value); }

    uint32_t FirmwareBytes() const {
        return O_.SecondGeneration ? brakimage::kSecondGenFirmwareBytes : brakimage::kFirstGenFirmwareBytes;
    }

    void Fixed() {
        // The validity bits of ExtraControl are masked out before the valid pattern is put in, so
        // that option cannot make the bank invalid.
        uint16_t control = static_cast<uint16_t>((O_.ExtraControl & ~brakimage::kControlValidMask) |
                                                 brakimage::kControlValid | (O_.Flat ? brakimage::kControlFlat : 0));
        W(0x00, control);
        W(0x15, 0xFAFA);
        W(0x16, 0x0900);  // part-number block: its size in words, then "K12345-001", high byte first
        // Six counts this word and the five that hold the ten characters. The first of them is
        // 0x4B31, for "K1".
        W(0x0900, 6);
        const char pba[] = "K12345-001";
        for (uint32_t i = 0; i < 5; ++i)
            W(0x0901 + i, static_cast<uint16_t>(static_cast<uint8_t>(pba[2 * i]) << 8 |
                                                static_cast<uint8_t>(pba[2 * i + 1])));
        W(0x18, O_.NvmVersion);
        W(0x21, O_.MapMinor);
        W(0x22, O_.MapMajor);
        W(0x29, O_.MapVersion);
        W(0x2B, O_.StructureVersion);
        // Low half first: 0x80001234 puts 0x1234 in word 0x2D and 0x8000 in word 0x2E.
        W(0x2D, static_cast<uint16_t>(O_.ETrack));
        W(0x2E, static_cast<uint16_t>(O_.ETrack >> 16));
        // Checksum reads this pointer and the one in word 0x3E to find the areas it skips, so both
        // must be in place before the sum is taken.
        W(0x2F, 0x0100);  // VPD area
        W(0x3E, 0x0300);  // alternate auto-load area
        W(0x32, O_.Word32);
        W(0x33, O_.Word33);
        // Eight copies of the same 32-bit revision in sixteen consecutive words, low half first.
        for (uint32_t i = 0; i < 8; ++i) {
            W(brakimage::kWordMinRevision + 2 * i, static_cast<uint16_t>(O_.MinimalRevision));
            W(brakimage::kWordMinRevision + 2 * i + 1, static_cast<uint16_t>(O_.MinimalRevision >> 16));
        }
        // Module pointers not placed below name nothing.
        for (uint32_t w : {0x03u, 0x04u, 0x05u, 0x09u, 0x0Bu, 0x0Cu, 0x0Eu, 0x0Fu, 0x3Du, 0x40u, 0x42u, 0x44u, 0x46u,
                           0x4Du, 0x4Fu, 0x50u, 0x52u, 0x53u, 0x54u, 0x56u, 0x57u, 0x70u, 0x71u})
            W(w, 0xFFFF);
    }

    void PutMac(uint32_t word, uint32_t kind, uint32_t index) {
        // The address bytes go in memory order, so the first byte is the low half of its word:
        // seed 0x11, kind 3, index 2 gives 0xA002, 0x11C9, 0x0203.
        const std::array<uint8_t, 6> mac = BrakImageMac(O_.MacSeed, kind, index);
        for (uint32_t i = 0; i < 3; ++i) W(word + i, static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8));
    }

    void Sections() {
        using namespace brakimage;
        // The PCIe/port configuration section P7: serial MAC (+7/+8), port MACs (+11/+12 words 0-1,
        // +13/+14 word 2, a count word before the first), PF ports (+21/+22), the 40Gb MAC sections
        // (+47 to +54, each a count word << 5 before two 2-word entries).
        const uint32_t p7 = kSectionP7;
        W(kWordP7, static_cast<uint16_t>(p7));
        W(p7 + 7, static_cast<uint16_t>(p7 + 0x40));
        W(p7 + 8, 0);
        PutMac(p7 + 0x40, 5, 0);
        W(p7 + 11, static_cast<uint16_t>(p7 + 0x50));
        W(p7 + 12, 0);
        W(p7 + 13, static_cast<uint16_t>(p7 + 0x60));
        W(p7 + 14, 0);
        // The count stands above five low bits, so four ports are stored as 0x80, in the word just
        // before the first entry.
        W(p7 + 0x4F, 4 << 5);
        for (uint32_t port = 0; port < 4; ++port) {
            const std::array<uint8_t, 6> mac = BrakImageMac(O_.MacSeed, 3, port);
            // An address is split over two tables: port 1 has its first two words at +0x52 and
            // +0x53 and its last at +0x62. The word after each last one is not written and keeps
            // the filler.
            W(p7 + 0x50 + 2 * port, static_cast<uint16_t>(mac[0] | mac[1] << 8));
            W(p7 + 0x51 + 2 * port, static_cast<uint16_t>(mac[2] | mac[3] << 8));
            W(p7 + 0x60 + 2 * port, static_cast<uint16_t>(mac[4] | mac[5] << 8));
        }
        W(p7 + 21, 0x70);
        W(p7 + 22, static_cast<uint16_t>(p7));
        for (uint32_t pf = 0; pf < 16; ++pf) {
            // The sixteen functions are dealt over four ports in turn, so function 6 is on port 2.
            W(p7 + 0x70 + 2 * pf, static_cast<uint16_t>(pf & 3));
            W(p7 + 0x71 + 2 * pf, 0);
        }
        for (uint32_t j = 0; j < 4; ++j) {
            // Sections are 8 words apart and use five of them: the count and two entries of two
            // words.
            const uint32_t at = kSection40GbMacs + 8 * j;
            W(p7 + 47 + 2 * j, static_cast<uint16_t>(at));
            W(p7 + 48 + 2 * j, 1);
            W(at, 2 << 5);
            // The words differ by section and position, so a read from the wrong place shows: seed
            // 0x11, section 2, word 3 is 0x1123.
            for (uint32_t i = 0; i < 4; ++i) W(at + 1 + i, static_cast<uint16_t>(O_.MacSeed << 8 | (j << 4) | i));
        }
        // SAN table (count word, then three words each).
        W(kWordSanTable, static_cast<uint16_t>(kSectionSan));
        W(kSectionSan, 48);
        for (uint32_t i = 0; i < 16; ++i) PutMac(kSectionSan + 1 + 3 * i, 1, i);
        // Section 0x48: OEM technology word (+4), PF allocation (+5 relative), manageability table
        // (+23: T, table at +23 + T + 1) and LAN table (+24: T, 4 words per PF); each table has its
        // length in words before it.
        const uint32_t s = kSectionMac;
        W(kWordMacSection, static_cast<uint16_t>(s));
        W(s + 4, O_.OemWord);
        // Relative to this word itself: 5 + 0xA0 = 0xA5, where the table's length stands, with the
        // entries from 0xA6.
        W(s + 5, 0xA0);
        W(s + 0xA5, 16);
        for (uint32_t i = 0; i < 16; ++i) W(s + 0xA6 + i, static_cast<uint16_t>(O_.PfAllocation + i));
        // Relative to its own word as well: 0x17 + 0x10 = 0x27 for the length. The 48 entry words
        // end at 0x57, directly below the next table's length at 0x58, so this table cannot grow
        // without moving that one.
        W(s + 23, 0x10);
        W(s + 0x27, 48);
        for (uint32_t i = 0; i < 16; ++i) PutMac(s + 0x28 + 3 * i, 2, i);
        // 0x18 + 0x40 = 0x58 for the length. The 64 words from 0x59 end at 0x98, below the
        // allocation table at 0xA5.
        W(s + 24, 0x40);
        W(s + 0x58, 64);
        for (uint32_t i = 0; i < 16; ++i) {
            PutMac(s + 0x59 + 4 * i, 0, i);
            W(s + 0x59 + 4 * i + 3, 0);
        }
        // Feature configuration: its length in words, then (id, value) entries.
        W(0x49, static_cast<uint16_t>(kSectionFeatures));
        // Two words per entry, without the length word itself.
        W(kSectionFeatures, static_cast<uint16_t>(2 * O_.Features.size()));
        for (size_t i = 0; i < O_.Features.size(); ++i) {
            W(static_cast<uint32_t>(kSectionFeatures + 1 + 2 * i), O_.Features[i].first);
            W(static_cast<uint32_t>(kSectionFeatures + 2 + 2 * i), O_.Features[i].second);
        }
        // Immediate fields: the count of words that follow, then (id, value) pairs.
        std::vector<std::pair<uint16_t, uint16_t>> fields = O_.ImmediateFields;
        // The defaults stand in only when the options name no fields; a list from the options is
        // used as it is, with nothing added.
        if (fields.empty()) {
            const std::array<uint8_t, 6> port = BrakImageMac(O_.MacSeed, 3, 0), serial = BrakImageMac(O_.MacSeed, 5, 0);
            for (uint16_t w = 0; w < 3; ++w) {
                // Ids step by 16 per word: 60, 76, 92 for the address of port 0 and 70, 86, 102
                // for the serial address. The flat image numbers its fields differently, in Pfa.
                fields.emplace_back(static_cast<uint16_t>(60 + 16 * w),
                                    static_cast<uint16_t>(port[2 * w] | port[2 * w + 1] << 8));
                fields.emplace_back(static_cast<uint16_t>(70 + 16 * w),
                                    static_cast<uint16_t>(serial[2 * w] | serial[2 * w + 1] << 8));
            }
            fields.emplace_back(0x4846, O_.Word32);
            fields.emplace_back(0x5246, O_.Word33);
            fields.emplace_back(0x2C00, O_.OemWord);
        }
        W(kWordImmediate, static_cast<uint16_t>(kSectionImmediate));
        W(kSectionImmediate, static_cast<uint16_t>(2 * fields.size()));
        for (size_t i = 0; i < fields.size(); ++i) {
            W(static_cast<uint32_t>(kSectionImmediate + 1 + 2 * i), fields[i].first);
            W(static_cast<uint32_t>(kSectionImmediate + 2 + 2 * i), fields[i].second);
        }
        // Protected blocks: 0x17 the OEM area (its byte length at +1; OEM version at +0x83/+0x84),
        // 0x30, 0x31 and 0x37 a length word and data; 0x33 the one direct word.
        W(0x17, static_cast<uint16_t>(kSectionOem));
        W(kSectionOem, 0x0017);
        // 0x0110 bytes are 0x88 words, which takes in the version words at +0x83 and +0x84.
        W(kSectionOem + 1, 0x0110);
        W(kSectionOem + 0x83, 0x0001);
        W(kSectionOem + 0x84, 0x0203);
        // The length leaves out its own word, so an empty block is a pointer to a single 0.
        auto block = [this](uint32_t pointer, uint32_t at, const std::vector<uint16_t>& data) {
            W(pointer, static_cast<uint16_t>(at));
            W(at, static_cast<uint16_t>(data.size()));
            for (size_t i = 0; i < data.size(); ++i) W(static_cast<uint32_t>(at + 1 + i), data[i]);
        };
        block(0x30, kSectionBlock30, O_.Block30);
        block(0x31, kSectionBlock31, O_.Block31);
        block(0x37, kSectionBlock37, O_.Block37);
        auto autoload = [this](uint32_t pointer, uint32_t at) {
            W(pointer, static_cast<uint16_t>(at));
            // The module brings its own length word as element 0, so it is copied to the start of
            // the section and not one word further as in block.
            const std::vector<uint16_t> words = BrakImageAutoLoadModule(pointer);
            for (size_t i = 0; i < words.size(); ++i) W(static_cast<uint32_t>(at + i), words[i]);
        };
        autoload(kWordAutoLoadGlobal, kSectionAutoLoadGlobal);
        autoload(kWordAutoLoadCore, kSectionAutoLoadCore);
    }

    // The preserved-fields area of a flat image: length L, then records (type, length, data) and 0xFFFF.
    void Pfa() {
        using namespace brakimage;
        uint32_t at = kSectionPfa + 1;
        // Appends at the running position and moves it past the data, so records follow one
        // another without gaps in the order of the calls.
        auto record = [this, &at](uint16_t type, const std::vector<uint16_t>& data) {
            W(at, type);
            W(at + 1, static_cast<uint16_t>(data.size()));
            for (size_t i = 0; i < data.size(); ++i) W(static_cast<uint32_t>(at + 2 + i), data[i]);
            at += 2 + static_cast<uint32_t>(data.size());
        };
        // Feature configuration: the entries, then four spare words.
        std::vector<uint16_t> features;
        for (const auto& [id, value] : O_.Features) {
            features.push_back(id);
            features.push_back(value);
        }
        // The spare words belong to the record and count in its length: two entries give 2 x 2 + 4
        // = 8.
        features.insert(features.end(), 4, 0xFFFF);
        record(0x0000, features);
        // Immediate fields: the pair count, then pairs (port MAC n word w: 60 + 0xA00 n + 0x100 (2 - w),
        // serial 70 + 0x100 (2 - w)), PXE, QNB and OEM words.
        std::vector<uint16_t> immediate = {0};
        auto pair = [&immediate](uint32_t id, uint16_t value) {
            immediate.push_back(static_cast<uint16_t>(id));
            immediate.push_back(value);
            // The first element is the pair count, raised here so that it cannot drift from the
            // pairs added. It counts pairs, whereas the structured image's section counts words.
            ++immediate[0];
        };
        // Later words have lower ids: port 1 has its first word at 60 + 0xA00 + 0x200 = 0xC3C and
        // its last at 0xA3C.
        for (uint32_t n = 0; n < 4; ++n) {
            const std::array<uint8_t, 6> mac = BrakImageMac(O_.MacSeed, 3, n);
            for (uint32_t w = 0; w < 3; ++w)
                pair(60 + 0xA00 * n + 0x100 * (2 - w), static_cast<uint16_t>(mac[2 * w] | mac[2 * w + 1] << 8));
        }
        const std::array<uint8_t, 6> serial = BrakImageMac(O_.MacSeed, 5, 0);
        for (uint32_t w = 0; w < 3; ++w)
            pair(70 + 0x100 * (2 - w), static_cast<uint16_t>(serial[2 * w] | serial[2 * w + 1] << 8));
        pair(0x4846, O_.Word32);
        pair(0x5246, O_.Word33);
        pair(0x2C00, O_.OemWord);
        record(0x0001, immediate);
        auto table = [this](uint32_t kind, uint32_t per) {
            std::vector<uint16_t> data;
            for (uint32_t i = 0; i < 16; ++i) {
                const std::array<uint8_t, 6> mac = BrakImageMac(O_.MacSeed, kind, i);
                for (uint32_t w = 0; w < 3; ++w) data.push_back(static_cast<uint16_t>(mac[2 * w] | mac[2 * w + 1] << 8));
                // Four-word entries end in a zero word, as in the LAN table of the structured
                // section; the three-word ones are the bare address.
                if (per == 4) data.push_back(0);
            }
            return data;
        };
        record(0x000F, table(0, 4));
        record(0x0010, table(2, 3));
        record(0x0011, table(1, 3));
        W(at, 0xFFFF);
        // The length takes in both its own word and the closing 0xFFFF. It is known only now,
        // after the last record, which is why the word was skipped at the start.
        W(kSectionPfa, static_cast<uint16_t>(at + 1 - kSectionPfa));
        W(kWordPfa, static_cast<uint16_t>(kSectionPfa));
    }

    // Places a module at the next free 4 KiB offset (false when it does not fit), sets its pointer and
    // size words, marker bytes and, for a signed module, its header.
    bool Place(uint32_t module, uint32_t pointer, int size_word, uint32_t bytes, bool is_signed) {
        // A module that does not fit changes nothing: its pointer keeps its earlier value and the
        // free offset stays, so a smaller module after it may still be placed.
        if (uint64_t{Next_} + bytes > I_.Size()) return false;
        const uint32_t at = Next_;
        // Sizes have to be whole sectors, since the next module starts right here and SetModule
        // drops the remainder of an offset.
        Next_ += bytes;
        I_.Modules[module] = {at, bytes};
        // Pointer 0 and a negative size word mean that the module has none; its offset and size
        // are then found in Modules only.
        if (pointer != 0) I_.SetModule(B_, pointer, at);
        if (size_word >= 0) I_.SetSize(B_, static_cast<uint32_t>(size_word), bytes);
        // The marker alternates the module number with its XOR with 0xA5, so module 7 starts 0x07,
        // 0xA2. Module 12 gets none.
        if (module != 12)
            for (uint32_t i = 0; i < 16; ++i)
                I_.Put(at + i, static_cast<uint8_t>(i % 2 == 0 ? module : 0xA5 ^ module));
        // Follows the marker because a firmware header starts at offset 0 too; where they overlap,
        // the header's fields must win.
        if (is_signed) Sign(module, at, bytes);
        return true;
    }

    void Sign(uint32_t module, uint32_t at, uint32_t bytes) {
        using namespace brakimage;
        const bool firmware = module == 21 || module == kBrakImageTransitionFw;
        // Firmware has its header in front, other modules at their end, so the fields below are
        // relative to h while the firmware version and transition marker are relative to the
        // module.
        const uint32_t h = at + BrakImageHeaderAt(module, bytes);
        I_.SetDword(h + kHeaderSize, bytes);
        I_.SetDword(h + kHeaderRevision, O_.SecurityRevision);
        I_.SetDword(h + kHeaderModuleId, firmware ? 1 : 0x100 + module);
        for (uint32_t i = 0; i < kKeyBytes; ++i) I_.Put(h + kHeaderKey + i, static_cast<uint8_t>(O_.KeySeed + i));
        I_.Put(h + kHeaderDeviceId, static_cast<uint8_t>(O_.DeviceId));
        I_.Put(h + kHeaderDeviceId + 1, static_cast<uint8_t>(O_.DeviceId >> 8));
        // The halves change places on the way in: version 0x00060001 is stored as 0x00010006.
        if (firmware)
            I_.SetDword(at + kFirmwareVersionAt, O_.FirmwareVersion << 16 | O_.FirmwareVersion >> 16);
        if (module == kBrakImageTransitionFw)
            for (size_t i = 0; i < kTransitionMarker.size(); ++i)
                I_.Put(at + kTransitionMarkerAt + i, kTransitionMarker[i]);
    }

    // Offsets follow from the order of these calls, so inserting or resizing a module moves those
    // placed after it. The generations use some pointer words for different modules: word 0x04
    // names module 2 in the first and module 16 in the second.
    void StructuredModules() {
        using namespace brakimage;
        const uint32_t m = FirmwareBytes();
        const bool first = !O_.SecondGeneration;
        Place(12, 0x4D, -1, kMetadataBytes, false);
        Place(21, 0x0B, -1, m, true);
        Place(7, 0x05, -1, m, true);
        if (!first) Place(8, 0x0C, -1, m, true);
        Place(30, 0x40, 0x41, m, false);
        Place(31, 0x46, 0x47, kSmallModuleBytes, false);
        Place(32, 0x44, 0x45, kMetadataBytes, false);
        if (first) {
            Place(1, 0x03, -1, kSmallModuleBytes, true);
            Place(2, 0x04, -1, kSmallModuleBytes, true);
        } else {
            Place(16, 0x04, -1, kSmallModuleBytes, true);
            Place(17, 0x54, -1, kSmallModuleBytes, true);
            Place(18, 0x56, -1, kSmallModuleBytes, true);
            Place(19, 0x57, -1, kSmallModuleBytes, true);
        }
        Place(3, 0x09, -1, kSmallModuleBytes, false);
        Place(5, 0x0E, -1, kSmallModuleBytes, false);
        Place(6, 0x0F, -1, kSmallModuleBytes, false);
        Place(11, 0x3D, -1, kSmallModuleBytes, false);
        Place(10, 0x53, -1, kSmallModuleBytes, false);
        // The large layout changes both the pointer word and the size of module 9.
        if (O_.Module9) Place(9, O_.LargeLayout ? 0x52 : 0x4F, -1, O_.LargeLayout ? 0x40000 : 0x20000, false);
        if (O_.PreservationRules) {
            Place(20, 0x70, -1, 0x1000, false);
            Place(first ? 35 : 34, 0x71, 0x72, 0x1000, false);
        }
    }

    void FlatModules() {
        Pfa();
        // Word 0x05 repeats the pointer, so both words lead to module 7. If it was not placed,
        // word 0x05 stays 0xFFFF.
        if (Place(7, 0x44, 0x45, FirmwareBytes(), true)) W(0x05, I_.Word(B_, 0x44));
        Place(14, 0x42, 0x43, O_.Module14Bytes, true);
        Place(kBrakImageTransitionFw, 0, -1, FirmwareBytes(), true);
    }

    BrakImage& I_;
    const BrakImageOptions& O_;
    uint32_t B_;
    // The first free byte behind both banks, so no module can overwrite a bank, not even the one
    // left unwritten.
    uint32_t Next_ = 2 * brakimage::kBankBytes;
};

}  // namespace

void BrakImage::SetBank(uint32_t bank, bool valid, uint16_t control) {
    // An invalid bank gets 0xFFFF whatever control says. Word 0 is part of the checksum, and word
    // 0x3F is not updated here.
    const uint16_t word =
        valid ? static_cast<uint16_t>((control & ~brakimage::kControlValidMask) | brakimage::kControlValid) : 0xFFFF;
    SetWord(bank, 0, word);
}

void BrakImage::SetWord(uint32_t bank, uint32_t word, uint16_t value) {
    const uint64_t at = BrakImageWordAt(bank, word);
    // Both bytes have to fit; a word that would straddle the end is dropped whole.
    if (at + 2 > Size()) return;
    Put(at, static_cast<uint8_t>(value));
    Put(at + 1, static_cast<uint8_t>(value >> 8));
}

uint16_t BrakImage::Word(uint32_t bank, uint32_t word) const {
    const uint64_t at = BrakImageWordAt(bank, word);
    // Outside the image the answer looks like erased flash, so a caller cannot tell it from a
    // stored 0xFFFF.
    if (at + 2 > Size()) return 0xFFFF;
    return static_cast<uint16_t>(Get(at) | Get(at + 1) << 8);
}

// Stores the offset in sectors together with the flag for that unit; an offset within a sector is
// rounded down.
void BrakImage::SetModule(uint32_t bank, uint32_t pointer_word, uint32_t offset) {
    SetWord(bank, pointer_word,
            static_cast<uint16_t>(brakimage::kPointerInSectors | (offset / brakimage::kSectorBytes)));
}

void BrakImage::SetSize(uint32_t bank, uint32_t size_word, uint32_t bytes) {
    SetWord(bank, size_word, static_cast<uint16_t>(bytes / brakimage::kSectorBytes));
}

void BrakImage::Fill(uint32_t offset, uint32_t length, uint8_t value) {
    if (offset >= Size()) return;
    // Added in 64 bits and cut to the image size, so a length such as 0xFFFFFFFF fills to the end
    // instead of wrapping.
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{offset} + length, Size()));
    if (Flash_ != nullptr)
        Flash_->Fill(offset, end - offset, value);
    else
        std::fill(Bytes.begin() + offset, Bytes.begin() + end, value);
}

// Each byte is checked separately, so a dword across the end is written in part, unlike a word.
void BrakImage::SetDword(uint32_t offset, uint32_t value) {
    for (uint32_t i = 0; i < 4; ++i)
        if (uint64_t{offset} + i < Size()) Put(offset + i, static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t BrakImage::Dword(uint32_t offset) const {
    uint32_t value = 0;
    // Bytes past the end read as 0xFF: with two bytes left holding 0x34 and 0x12 the result is
    // 0xFFFF1234.
    for (uint32_t i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(uint64_t{offset} + i < Size() ? Get(offset + i) : 0xFF) << (8 * i);
    return value;
}

uint16_t BrakImage::Checksum(uint32_t bank) const {
    const uint32_t vpd = Word(bank, 0x2F), alt = Word(bank, 0x3E);
    uint16_t sum = 0;
    for (uint32_t i = 0; i < kBrakImageBankWords; ++i) {
        // Word 0x3F is the checksum's own place and must not count, or storing the result would
        // change it.
        if (i == 0x3F || (i >= vpd && i < vpd + kBrakImageAreaWords) || (i >= alt && i < alt + kBrakImageAreaWords))
            continue;
        sum = static_cast<uint16_t>(sum + Word(bank, i));
    }
    // Chosen so that the sum and the stored word add up to 0xBABA modulo 65536: a sum of 0x1234
    // gives 0xA886.
    return static_cast<uint16_t>(0xBABA - sum);
}

std::vector<uint16_t> BrakImage::BankWords(uint32_t bank) const {
    std::vector<uint16_t> words(kBrakImageBankWords);
    for (uint32_t i = 0; i < kBrakImageBankWords; ++i) words[i] = Word(bank, i);
    return words;
}

void BrakImage::FillBankWords(uint32_t bank, uint16_t value) {
    if (Flash_ == nullptr) {
        for (uint32_t w = 0; w < kBrakImageBankWords; ++w) SetWord(bank, w, value);
        return;
    }
    // Into a flash a page at a time, as the words one by one would leave it.
    std::array<uint8_t, EmuFlashBytes::kPageSize> page;
    for (size_t i = 0; i < page.size(); i += 2) {
        page[i] = static_cast<uint8_t>(value);
        page[i + 1] = static_cast<uint8_t>(value >> 8);
    }
    const uint64_t base = BrakImageWordAt(bank, 0);
    for (uint64_t at = base; at < base + brakimage::kBankBytes && at + 2 <= Size(); at += page.size()) {
        // The last piece is cut at the end of the bank or image and to an even count: with five
        // bytes left, four are written and the odd one is untouched, as SetWord would have it.
        const uint64_t count =
            std::min<uint64_t>({page.size(), base + brakimage::kBankBytes - at, (Size() - at) & ~uint64_t{1}});
        Flash_->WriteRange(at, page.data(), count);
    }
}

uint32_t BrakImageHeaderAt(uint32_t module, uint32_t size) {
    // The size test also keeps the subtraction below from wrapping for a module smaller than a
    // header.
    if (module == 21 || module == kBrakImageTransitionFw || size < brakimage::kHeaderBytes) return 0;
    return size - brakimage::kHeaderBytes;
}

std::array<uint8_t, 6> BrakImageMac(uint8_t seed, uint32_t kind, uint32_t index) {
    // The kind keeps the address groups apart: 0 for LAN, 1 SAN, 2 manageability, 3 ports, 5
    // serial. The first byte, 0x02, marks a locally administered unicast address. Kind and index
    // are cut to 8 bits.
    return {0x02, 0xA0, 0xC9, seed, static_cast<uint8_t>(kind), static_cast<uint8_t>(index)};
}

std::vector<uint16_t> BrakImageAutoLoadModule(uint32_t pointer_word) {
    std::vector<uint16_t> w = {0};  // the length word, set last
    auto head = [&w](uint32_t reg, uint32_t type) {
        // The type takes the low four bits: register 0x26A000 with type 1 is 0x26A0001, stored as
        // 0xA001, 0x026A.
        const uint32_t combined = reg << 4 | type;
        w.push_back(static_cast<uint16_t>(combined));
        w.push_back(static_cast<uint16_t>(combined >> 16));
    };
    auto value = [&w](uint32_t v) {
        w.push_back(static_cast<uint16_t>(v));
        w.push_back(static_cast<uint16_t>(v >> 16));
    };
    // c for n registers (or n blocks) with stride index s2 (type 2) or s34 (types 3 and 4).
    auto count = [](uint32_t n, uint32_t s2, uint32_t s34) { return static_cast<uint16_t>(n * 32 | s2 << 3 | s34); };
    if (pointer_word == brakimage::kWordAutoLoadGlobal) {
        head(0x26A000, 1), value(0xA5A50001);
        head(0x26A004, 1), value(0x00C0FFEE);
        head(0x26A100, 3), w.push_back(count(1, 0, 1));  // 1 x 32 x 2 skipped words
        // The filler has to match the skip length its count word implies exactly, or a reader
        // would take the next record's head from the wrong word.
        w.insert(w.end(), 32 * 2, 0x3333);
        head(0x26B000, 2), w.push_back(count(32, 0, 0));
        // Each value carries its index twice, so register 2 holds 0xB0000202 and a wrong stride is
        // visible.
        for (uint32_t i = 0; i < 32; ++i) value(0xB0000000 | i << 8 | i);
        head(0x26A200, 0);                                 // no data
        head(0x26A300, 4), w.push_back(count(1, 0, 0));  // 1 x (4 x 2 + 4) skipped words
        w.insert(w.end(), 12, 0x4444);
        // The count word is 8 x 32 + (1 << 3) = 0x108.
        head(0x26C000, 2), w.push_back(count(8, 1, 0));
        for (uint32_t i = 0; i < 8; ++i) value(0xC0000000 | i * 0x1111);
    } else if (pointer_word == brakimage::kWordAutoLoadCore) {
        head(0x26D000, 1), value(0xD0D0D0D0);
        head(0x26E000, 2), w.push_back(count(4, 2, 0));
        for (uint32_t i = 0; i < 4; ++i) value(0xE0000000 | i);
    } else {
        // An unknown pointer gives an empty vector, without even a length word.
        return {};
    }
    // The length includes its own word: the core module has 1 + 4 + 11 = 16.
    w[0] = static_cast<uint16_t>(w.size());
    return w;
}

BrakImage BrakBuildNvmImage(const BrakImageOptions& options) {
    BrakImage image(options.Size);
    BrakImageWriter(image, options).Build();
    return image;
}

// Writes straight into the caller's flash, whose size sets the limits; options.Size is not used.
// The record of placed modules is lost with the local image.
void BrakBuildNvmImage(const BrakImageOptions& options, EmuFlashBytes& flash) {
    BrakImage image(flash);
    BrakImageWriter(image, options).Build();
}

}  // namespace emu
