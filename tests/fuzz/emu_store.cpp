// The emulated adapters' store file reader on arbitrary bytes: it refuses with a reason or gives a
// record whose own bytes read back to the same record, whether its flash section is kept page by
// page or not.
#include "devices/emustore.h"
#include "fuzz/fuzz.h"

int FuzzTarget_emu_store(const uint8_t* data, size_t size);

int FuzzTarget_emu_store(const uint8_t* data, size_t size) {
    emu::EmuStoreRecord record;
    std::string why;
    if (!emu::EmuAdapterStore::Decode(data, size, &record, &why)) {
        FUZZ_CHECK(!why.empty());
        FUZZ_CHECK(record.Sections.empty());
        return 0;
    }
    FUZZ_CHECK(record.Sections.size() <= emu::EmuAdapterStore::kMaxSections);
    std::vector<uint8_t> bytes = emu::EmuAdapterStore::Encode(record);
    emu::EmuStoreRecord again;
    FUZZ_CHECK(emu::EmuAdapterStore::Decode(bytes.data(), bytes.size(), &again, &why));
    FUZZ_CHECK(again == record);
    // The same bytes with the flash section kept page by page: the same sections, the same file.
    emu::EmuStoreRecord paged;
    FUZZ_CHECK(emu::EmuAdapterStore::Decode(data, size, &paged, &why, {"flash"}));
    FUZZ_CHECK(paged.Sections.size() + paged.Flashes.size() == record.Sections.size());
    FUZZ_CHECK(emu::EmuAdapterStore::Encode(paged) == bytes);
    return 0;
}

TARN_FUZZ_TARGET(emu_store)
