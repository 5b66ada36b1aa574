// PHY, link and link-topology commands of the newest generation.
#include "dravo_ruvik_phy.h"

#include <cstring>

#include "dravo_osdep.h"
#include "dravo_ruvik_aci.h"
#include "kopaqrecord.h"

namespace {

// Descriptor parameters (bytes 16-31) of the commands, by name.
#pragma pack(push, 1)
struct EventMaskParams {
    uint8_t lport_num;
    uint8_t rsvd1[7];
    uint16_t event_mask;
    uint8_t rsvd2[6];
};
#pragma pack(pop)
static_assert(sizeof(EventMaskParams) == 16);
static_assert(offsetof(EventMaskParams, event_mask) == 8);

}  // namespace

int32_t dravo_aci_set_event_mask(dravo_hw* hw, uint8_t port_num, uint16_t mask) {
    dravo_aci_desc desc;
    dravo_fill_default_desc(&desc, DRAVO_ACI_OPC_SET_EVENT_MASK);
    EventMaskParams params{};
    params.lport_num = port_num;
    params.event_mask = mask;
    KopSetAqParams(&desc, params);
    return dravo_aci_send_cmd(hw, &desc, nullptr, 0);
}
