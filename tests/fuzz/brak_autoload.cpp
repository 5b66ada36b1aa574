// The 40G auto-load verification's walk over an NVM auto-load module on damaged words: module
// starts and lengths past the shadow RAM, entries cut by the module's end, counts that ask for more
// words than there are and strides beyond the four-entry table. The input's first two bytes pick
// the start, the rest are the shadow RAM's words (little-endian); every word the walk reads must
// lie in them and every word at most once per entry.
#include <vector>

#include "../../adapters/module5/brak_d_ops.h"
#include "fuzz/fuzz.h"

int FuzzTarget_brak_autoload(const uint8_t* data, size_t size);

namespace {

constexpr size_t kBrakAutoLoadFuzzMaxInput = 4096;

struct BrakAutoLoadFuzzNvm {
    std::vector<uint16_t> Words;
    uint32_t Reads = 0;
    uint32_t Entries = 0;
    uint32_t LastRead = 0;
    bool Backwards = false;
};

uint32_t BrakAutoLoadFuzzRead(void* context, uint32_t word, uint16_t* value) {
    auto* nvm = static_cast<BrakAutoLoadFuzzNvm*>(context);
    FUZZ_CHECK(word < nvm->Words.size());
    if (word >= nvm->Words.size()) return KOP_INVALID_PARAMETER;
    // Past the length word, the walk only moves forward.
    if (nvm->Reads > 0 && word <= nvm->LastRead) nvm->Backwards = true;
    nvm->LastRead = word;
    ++nvm->Reads;
    *value = nvm->Words[word];
    return KOP_SUCCESS;
}

void BrakAutoLoadFuzzEntry(void* context, const VREX_BRAK_AUTOLOAD_ENTRY& entry) {
    auto* nvm = static_cast<BrakAutoLoadFuzzNvm*>(context);
    FUZZ_CHECK(entry.Type == 1 || entry.Type == 2);
    FUZZ_CHECK(entry.Offset < nvm->Words.size());
    ++nvm->Entries;
}

}  // namespace

int FuzzTarget_brak_autoload(const uint8_t* data, size_t size) {
    if (size < 2 || size > kBrakAutoLoadFuzzMaxInput) return 0;
    BrakAutoLoadFuzzNvm nvm;
    const uint32_t start = data[0] | uint32_t{data[1]} << 8;
    for (size_t at = 2; at + 1 < size; at += 2) {
        nvm.Words.push_back(static_cast<uint16_t>(data[at] | data[at + 1] << 8));
    }
    const VREX_BRAK_AUTOLOAD_WALK walk{BrakAutoLoadFuzzRead, BrakAutoLoadFuzzEntry, &nvm,
                                       static_cast<uint32_t>(nvm.Words.size())};
    bool malformed = false;
    const uint32_t status = _VrexBrakWalkNvmAutoLoad(walk, start, &malformed);
    FUZZ_CHECK(status == KOP_SUCCESS);
    FUZZ_CHECK(!nvm.Backwards);
    // At most one register entry per two words read.
    FUZZ_CHECK(nvm.Entries <= nvm.Reads / 2);
    if (start >= nvm.Words.size()) FUZZ_CHECK(malformed && nvm.Reads == 0);
    return 0;
}

TARN_FUZZ_TARGET(brak_autoload)
