/*
 * Reads the emulated adapter's memory and fields directly, sending no command, and condenses them
 * into one record of plain values.
 */
#include "support/halvkept.h"

#include <vector>

#include "devices/halv/halvnvm.h"

HalvKeptSettings HalvKeptSettingsOf(const emu::EmuHalvAdapter& a) {
    HalvKeptSettings kept;
    const auto& sr = a.ShadowRam;
    kept.ShadowChecksumHolds = sr[emu::halvsr::kChecksum] == emu::HalvShadowChecksum(sr);
    std::vector<uint16_t> flash(sr.size());
    const uint32_t bank = emu::HalvValidShadowBank(a);
    // The low byte comes first in flash: bytes 0x34, 0x12 become the word 0x1234.
    for (size_t i = 0; i < flash.size(); ++i)
        flash[i] = static_cast<uint16_t>(a.Flash[bank + 2 * i] | a.Flash[bank + 2 * i + 1] << 8);
    kept.FlashChecksumHolds = flash[emu::halvsr::kChecksum] == emu::HalvShadowChecksum(flash);
    kept.Active = a.ActiveOption;
    kept.Pending = a.PendingOption;
    kept.PendingValid = a.PendingValid;
    const uint32_t start = sr[emu::halvsr::kPfaPointer], end = start + sr[start];
    // A record is a type word, a length word and its data, so 3 data words advance r by 5. The
    // second bound keeps sr[r + 2] inside the array when the area's length reaches too far.
    for (uint32_t r = start + 1; r + 2 < end && r + 2 < sr.size(); r += sr[r + 1] + 2u) {
        if (sr[r] == emu::halvsr::kPfaTxBalancingRecord) {
            kept.TxBalancing = (sr[r + 2] & 0x10) != 0 ? 1 : 0;
            break;
        }
    }
    kept.FieldA = a.FeatureFields.count(0x15) ? a.FeatureFields.at(0x15) : 0;
    kept.FieldB = a.FeatureFields.count(0x19) ? a.FeatureFields.at(0x19) : 0;
    return kept;
}
