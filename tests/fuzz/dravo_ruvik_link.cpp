// The newest 10G generation's link-information, PHY-capability and topology-node readings over
// answers whose bytes come from the input: a link status of 51 bytes stored in the record keeps its
// fields in their ranges and the previous copy, the PHY types name a media type of the family's set,
// a capability record is dumped and copied into a configuration that equals it, and a topology
// answer gives back its handle and part number.
//
// Input: the report mode (1 byte), the link status (51 bytes), descriptor byte 18 of its answer (1
// byte), the capabilities (560 bytes), the topology answer's descriptor bytes 16-31 (16 bytes); the
// rest read 0.
#include <cstring>

#include "../../adapters/module3/dravo_ruvik_aci.h"
#include "../../adapters/module3/dravo_ruvik_phy.h"
#include "../../src/kopaqrecord.h"
#include "fuzz/devicerun.h"

int FuzzTarget_dravo_ruvik_link(const uint8_t* data, size_t size);

namespace {

bool KnownMedia(uint32_t media) {
    switch (media) {
        case DRAVO_MEDIA_UNKNOWN:
        case DRAVO_MEDIA_FIBER:
        case DRAVO_MEDIA_COPPER:
        case DRAVO_MEDIA_BACKPLANE:
        case DRAVO_MEDIA_DA:
        case DRAVO_MEDIA_TOPOLOGY_QUERY:
            return true;
        default:
            return false;
    }
}

}  // namespace

int FuzzTarget_dravo_ruvik_link(const uint8_t* data, size_t size) {
    constexpr size_t kLimit = 1 + sizeof(dravo_aci_get_link_status_data) + 1 + sizeof(dravo_aci_get_phy_caps_data) + 16;
    fuzz::InputReader input(data, size, kLimit);
    const uint8_t report_mode = input.Byte();
    uint8_t status_bytes[sizeof(dravo_aci_get_link_status_data)];
    for (uint8_t& b : status_bytes) b = input.Byte();
    const uint8_t lse = input.Byte();
    uint8_t caps_bytes[sizeof(dravo_aci_get_phy_caps_data)];
    for (uint8_t& b : caps_bytes) b = input.Byte();
    uint8_t topo_bytes[16];
    for (uint8_t& b : topo_bytes) b = input.Byte();

    // Link status.
    static dravo_hw hw;
    std::memset(&hw, 0, sizeof(hw));
    hw.link.link_info.link_speed = 0xBEEF;
    dravo_aci_get_link_status_data status;
    std::memcpy(&status, status_bytes, sizeof(status));
    dravo_store_link_status(&hw, &status, lse);
    const dravo_link_status& li = hw.link.link_info;
    FUZZ_CHECK(hw.link.link_info_old.link_speed == 0xBEEF);
    FUZZ_CHECK(li.fec_info <= 7 && li.pacing <= 31 && li.lse_ena <= 1);
    FUZZ_CHECK(hw.fc.current_mode <= DRAVO_FC_FULL);
    FUZZ_CHECK(li.phy_type_low == status.phy_type_low && li.link_speed == status.link_speed);
    const uint32_t media = dravo_media_type_of_phy_types(li.phy_type_low, li.phy_type_high, li.module_type[1]);
    FUZZ_CHECK(KnownMedia(media));
    FUZZ_CHECK(li.phy_type_low == 0 || li.phy_type_high == 0 || media == DRAVO_MEDIA_UNKNOWN);

    // PHY capabilities: the dump names every bit it prints; the copy equals its source.
    dravo_aci_get_phy_caps_data caps;
    std::memcpy(&caps, caps_bytes, sizeof(caps));
    dravo_dump_phy_caps(report_mode, &caps);
    for (uint32_t bit = 0; bit < 64; ++bit) FUZZ_CHECK(dravo_phy_type_name(false, bit) != nullptr);
    FUZZ_CHECK(dravo_phy_type_name(true, DRAVO_PHY_TYPE_HIGH_MAX_INDEX + 1) == nullptr);
    dravo_aci_set_phy_cfg_data cfg{};
    dravo_copy_phy_caps_to_cfg(&caps, &cfg);
    FUZZ_CHECK(dravo_phy_caps_equals_cfg(&caps, &cfg));
    uint64_t low = caps.phy_type_low, high = caps.phy_type_high;
    dravo_update_phy_type(&low, &high, static_cast<uint16_t>(caps.eee_cap));
    FUZZ_CHECK((low & caps.phy_type_low) == caps.phy_type_low && high == caps.phy_type_high);

    // A topology answer.
    dravo_aci_desc desc{};
    std::memcpy(desc.params, topo_bytes, sizeof(desc.params));
    const auto node = KopGetAqParams<dravo_aci_get_link_topo>(&desc);
    FUZZ_CHECK(node.node_handle == (topo_bytes[4] | topo_bytes[5] << 8) && node.node_part_num == topo_bytes[6]);
    return 0;
}

TARN_FUZZ_TARGET(dravo_ruvik_link)
