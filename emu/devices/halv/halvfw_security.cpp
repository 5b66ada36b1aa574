// The emulated 100G adapter's module signature headers, minimum-revision records and the
// manageability error codes (0xFF12). Behaviour in halvfw_security.h.
#include "devices/halv/halvfw_security.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "devices/halv/halvcommand.h"
#include "devices/halv/halvnvm.h"
#include "devices/halv/halvrecords.h"

namespace emu {

namespace {

// Builds signature headers in the adapter's flash and minimum-revision records in its shadow RAM,
// then serves reads and writes of those records. HalvSecurityReadKeys fills the Security state and
// HalvSecurityBuild turns it into bytes, so the keys must be read before the build. The record
// read and write functions don't consult that state: they walk the shadow RAM on each access and
// see whatever it holds then. A write therefore changes the shadow RAM but leaves the minimums in
// the Security state as they were.
constexpr uint32_t kSecuritySize = 24, kSecurityRevision = 40, kSecurityModuleId = 60;
constexpr uint32_t kSecurityNvmModuleId = 0x0E, kSecurityOromModuleId = 0x07, kSecurityNetlistModuleId = 8;
constexpr uint16_t kSecurityBankedRecord = 0x130, kSecurityNetlistRecord = 0x146;
constexpr uint32_t kSecurityFactoryArea = 0x600;  // words 0x600-0xDFF: one 4 KiB sector
constexpr uint32_t kSecurityFactoryPointer = 0x61, kSecurityFactorySize = 0x62;

// Stores the low bytes of value, least significant first; bytes that would fall past the end of
// the flash are dropped.
void SecurityPut(EmuFlashBytes& flash, uint32_t at, uint32_t value, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes && at + i < flash.size(); ++i) flash.Write(at + i, static_cast<uint8_t>(value >> (8 * i)));
}

void SecurityHeader(EmuHalvAdapter& a, uint32_t header, uint32_t module_id, uint32_t revision, bool is_signed,
                    uint16_t device_id) {
    auto& f = a.Flash;
    const EmuHalvSecurityHeader& h = a.Security.Header;
    // A header that doesn't fit whole is skipped, so no partial header is left at the end of a
    // small flash.
    if (header + h.Bytes > f.size()) return;
    SecurityPut(f, header + kSecuritySize, a.Layout.AreaBytes, 4);
    SecurityPut(f, header + kSecurityRevision, revision, 4);
    SecurityPut(f, header + kSecurityModuleId, module_id, 4);
    // The key is a fixed pattern (0x5A, 0x5D, ...) shared by all signed modules, while the hash
    // below also mixes in the module ID, so it starts with 0xD1 for module 0x0E. Unsigned modules
    // get zeros over any earlier content.
    for (uint32_t i = 0; i < h.KeyBytes; ++i)
        f.Write(header + h.Key + i, is_signed ? static_cast<uint8_t>(0x5A ^ (i * 7)) : 0);
    for (uint32_t i = 0; i < h.HashBytes; ++i)
        f.Write(header + h.Hash + i, is_signed ? static_cast<uint8_t>(0xC3 + i * 11 + module_id) : 0);
    SecurityPut(f, header + h.DeviceId, device_id, 2);
}

// Appends a record to the preserved-fields area of the shadow RAM.
void SecurityAppendRecord(std::vector<uint16_t>& sr, uint16_t type, std::initializer_list<uint16_t> data) {
    const uint32_t pfa = sr[halvsr::kPfaPointer];
    // The area's first word is its length in words, counting itself, so pfa plus that length is
    // the first free word. The length must grow with each append, or the next record would
    // overwrite this one.
    const uint32_t at = pfa + sr[pfa];
    if (at + 2 + data.size() > sr.size()) return;
    sr[at] = type;
    sr[at + 1] = static_cast<uint16_t>(data.size());
    uint32_t i = at + 2;
    for (uint16_t word : data) sr[i++] = word;
    // Type and length words count too: the 5-word record 0x130 adds 7.
    sr[pfa] = static_cast<uint16_t>(sr[pfa] + 2 + data.size());
}

uint16_t SecurityLow(uint32_t value) { return static_cast<uint16_t>(value); }
uint16_t SecurityHigh(uint32_t value) { return static_cast<uint16_t>(value >> 16); }

void SecurityReadKeys(const EmuFunctionDesc& d, EmuHalvSecurityState& s) {
    s.NvmRevision = static_cast<uint32_t>(d.GetNumber("srev_nvm", s.NvmRevision, UINT32_MAX));
    s.OromRevision = static_cast<uint32_t>(d.GetNumber("srev_orom", s.OromRevision, UINT32_MAX));
    s.NetlistRevision = static_cast<uint32_t>(d.GetNumber("srev_netlist", s.NetlistRevision, UINT32_MAX));
    s.NetlistSigned = d.GetFlag("netlist_signed", true);
    if (d.Has("netlist_device_id")) s.NetlistDeviceId = static_cast<uint16_t>(d.GetNumber("netlist_device_id", 0, 0xFFFF));
    s.SecRevDisabled = d.GetFlag("sec_rev_disabled", false);
    s.NetlistAuth = d.GetFlag("netlist_auth", false);
    s.OromRecoveryUpdate = d.GetFlag("orom_recovery_update", false);
    s.Records = d.GetFlag("minsrev", false);
    // Presence is tested apart from the value, so an explicit minimum of 0 is still marked valid.
    // With both this key and minsrev_orom, BankedValid is 3.
    if (d.Has("minsrev_nvm")) {
        s.BankedValid |= 0x1;
        s.NvmMinimum = static_cast<uint32_t>(d.GetNumber("minsrev_nvm", 0, UINT32_MAX));
    }
    if (d.Has("minsrev_orom")) {
        s.BankedValid |= 0x2;
        s.OromMinimum = static_cast<uint32_t>(d.GetNumber("minsrev_orom", 0, UINT32_MAX));
    }
    if (d.Has("minsrev_netlist")) {
        s.NetlistValid = 0x1;
        s.NetlistMinimum = static_cast<uint32_t>(d.GetNumber("minsrev_netlist", 0, UINT32_MAX));
    }
    // Any minimum key brings in both records, even without minsrev; the one without a minimum then
    // has no validity bit set.
    s.Records = s.Records || s.BankedValid != 0 || s.NetlistValid != 0;
    if (d.Has("factory_minsrev_netlist"))
        s.FactoryNetlistMinimum = static_cast<uint32_t>(d.GetNumber("factory_minsrev_netlist", 0, UINT32_MAX));
}

// The shadow-RAM word that byte 0 of a minimum-revision record's NVM access reaches (its length
// word), and the record's length in bytes from there; false when the area has no such record.
bool SecurityRecord(const EmuHalvAdapter& a, uint16_t type, uint32_t* word, uint32_t* bytes) {
    if (type != kSecurityBankedRecord && type != kSecurityNetlistRecord) return false;
    const auto& sr = a.ShadowRam;
    if (sr.size() <= halvsr::kPfaPointer) return false;
    const uint32_t pfa = sr[halvsr::kPfaPointer];
    if (pfa >= sr.size()) return false;
    // The stored length is clamped to the shadow RAM, so a too large value can't lead the walk
    // outside it.
    const uint32_t end = std::min<uint32_t>(pfa + sr[pfa], static_cast<uint32_t>(sr.size()));
    // Each step skips type, length and data, 7 words for a 5-word record. The first record of the
    // wanted type wins.
    for (uint32_t at = pfa + 1; at + 1 < end; at += 2u + sr[at + 1]) {
        // On a match the byte count includes the length word: 12 for five data words, 8 for three,
        // less if the area ends sooner.
        if (sr[at] != type) continue;
        *word = at + 1;
        *bytes = std::min<uint32_t>(2u * (sr[at + 1] + 1u), 2u * (end - *word));
        return true;
    }
    return false;
}

// The manageability error records: the last refused NVM update, twice.
void SecurityErrorCodes(EmuHalvCommand& c) {
    ++c.Adapter.Security.ErrorCodeQueries;
    for (int record : {16, 24}) {
        c.Descriptor.SetDword(record, 0x01 | 0x03 << 8 | static_cast<uint32_t>(0x0025) << 16);
        c.Descriptor.SetDword(record + 4, 0);
    }
}

constexpr EmuHalvHandler kSecurityHandlers[] = {
    {0xFF12, SecurityErrorCodes, true},
};

}  // namespace

void HalvSecurityReadKeys(const EmuFunctionDesc& desc, EmuHalvAdapter& a) {
    EmuHalvSecurityState& s = a.Security;
    SecurityReadKeys(desc, s);
    // Both flags share one capability entry, giving 0x21 when both are set. Entries are appended,
    // so a second call would add them again.
    if (s.SecRevDisabled || s.NetlistAuth) {
        EmuHalvCapability e{};
        e.Id = 0x0080;
        e.Number = (s.SecRevDisabled ? 0x01u : 0u) | (s.NetlistAuth ? 0x20u : 0u);
        a.ExtraCapabilities.push_back(e);
    }
    if (s.OromRecoveryUpdate) {
        EmuHalvCapability e{};
        e.Id = 0x0090;
        e.Number = 1;
        a.ExtraCapabilities.push_back(e);
    }
}

void HalvSecurityBuild(EmuHalvAdapter& a) {
    const EmuHalvSecurityState& s = a.Security;
    if (a.Blank) return;
    const EmuHalvLayout& l = a.Layout;
    const uint32_t end = l.AreaBytes - s.Header.Bytes;  // a header at the end of its bank
    for (uint32_t bank = 0; bank < 2; ++bank) {
        // The second bank lies one area size after the first, and both receive identical headers.
        const uint32_t second = bank * l.AreaBytes;
        SecurityHeader(a, l.NvmBank + second, kSecurityNvmModuleId, s.NvmRevision, true, a.DeviceId);
        SecurityHeader(a, l.OromBank + second + end, kSecurityOromModuleId, s.OromRevision, true, a.DeviceId);
        SecurityHeader(a, l.NetlistBank + second + end, kSecurityNetlistModuleId, s.NetlistRevision, s.NetlistSigned,
                       s.NetlistDeviceId.value_or(a.DeviceId));
    }
    if (s.AreasByImage) return;
    auto& sr = a.ShadowRam;
    if (s.Records) {
        SecurityAppendRecord(sr, kSecurityBankedRecord,
                             {s.BankedValid, SecurityLow(s.NvmMinimum), SecurityHigh(s.NvmMinimum), SecurityLow(s.OromMinimum),
                              SecurityHigh(s.OromMinimum)});
        SecurityAppendRecord(sr, kSecurityNetlistRecord, {s.NetlistValid, SecurityLow(s.NetlistMinimum), SecurityHigh(s.NetlistMinimum)});
    }
    // Tests whether a minimum was given, so 0 still writes the area. The size check also covers
    // the pointer and size words, which lie lower.
    if (s.FactoryNetlistMinimum && kSecurityFactoryArea + 6 <= sr.size()) {
        const uint32_t minimum = *s.FactoryNetlistMinimum;
        // The leading 6 is the area's length including itself, followed by type, length, validity
        // and the minimum, low word first: 0x00020005 is stored as 5, 2.
        const uint16_t area[] = {6, kSecurityNetlistRecord, 3, 1, SecurityLow(minimum), SecurityHigh(minimum)};
        for (uint32_t i = 0; i < 6; ++i) sr[kSecurityFactoryArea + i] = area[i];
        sr[kSecurityFactoryPointer] = kSecurityFactoryArea;
        sr[kSecurityFactorySize] = 1;
    }
}

// False means the module type isn't a record found here, leaving the command unanswered; true also
// covers a command that was failed.
bool HalvSecurityRecordRead(EmuHalvCommand& c) {
    const auto n = c.Descriptor.ParamsAs<EmuHalvNvmParams>();
    const uint32_t offset = n.Offset();
    uint32_t word = 0, bytes = 0;
    if (!SecurityRecord(c.Adapter, n.Module, &word, &bytes)) return false;
    // The sum is taken in 64 bits so that a large offset can't wrap round and pass the check.
    if (n.Length > c.Capacity || uint64_t{offset} + n.Length > bytes) {
        c.Fail(kHalvRcInvalid);
        return true;
    }
    std::vector<uint8_t> data(n.Length);
    for (uint32_t i = 0; i < n.Length; ++i) {
        const uint32_t at = offset + i;
        // Even offsets take a word's low byte, odd ones its high byte: offsets 2 and 3 give the
        // first data word.
        data[i] = static_cast<uint8_t>(c.Adapter.ShadowRam[word + at / 2] >> (8 * (at & 1)));
    }
    c.Return(std::move(data));
    return true;
}

bool HalvSecurityRecordWrite(EmuHalvCommand& c) {
    const auto n = c.Descriptor.ParamsAs<EmuHalvNvmParams>();
    const uint32_t offset = n.Offset();
    uint32_t word = 0, bytes = 0;
    if (!SecurityRecord(c.Adapter, n.Module, &word, &bytes)) return false;
    // The length word stays the firmware's: only the record's data words take writes.
    if ((offset & 1) || (n.Length & 1) || offset < 2 || n.Length > c.Input.size() ||
        uint64_t{offset} + n.Length > bytes) {
        c.Fail(kHalvRcInvalid);
        return true;
    }
    // Offset and length are even here, so each step has a full byte pair, and offset 2 lands on
    // the word after the length.
    for (uint32_t i = 0; i < n.Length; i += 2)
        c.Adapter.ShadowRam[word + (offset + i) / 2] = static_cast<uint16_t>(c.Input[i] | c.Input[i + 1] << 8);
    c.Adapter.Pending = true;  // a shadow-RAM change: durable with the commit
    // Reached only after a successful write; refused ones return earlier, with no event added and
    // Pending untouched.
    c.Answer.Events.push_back({c.Descriptor, {}});
    return true;
}

std::span<const EmuHalvHandler> HalvSecurityHandlers() { return kSecurityHandlers; }

}  // namespace emu
