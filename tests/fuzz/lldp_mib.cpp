// The 100G LLDP MIB parser on damaged MIBs: TLVs, CEE feature sub-TLVs and application entries
// whose lengths claim more than they hold. The input is the MIB buffer (1,500 bytes, zero padded,
// in an allocation of exactly that size); it is parsed into a fresh record, then delivered as a
// MIB-change event (both MIB kinds and the CEE answer form) to a port. Nothing may be read outside
// the buffer, and the record's counts stay within their tables.
#include <algorithm>
#include <memory>

#include "../../adapters/module7/halv_dcb.h"
#include "fuzz/fuzz.h"

int FuzzTarget_lldp_mib(const uint8_t* data, size_t size);

int FuzzTarget_lldp_mib(const uint8_t* data, size_t size) {
    if (size > HALV_LLDPDU_SIZE) return 0;
    std::unique_ptr<uint8_t[]> mib(new uint8_t[HALV_LLDPDU_SIZE]());
    std::copy(data, data + size, mib.get());
    auto cfg = std::make_unique<halv_dcbx_cfg>();
    halv_lldp_to_dcb_cfg(mib.get(), cfg.get());
    FUZZ_CHECK(cfg->app_count <= HALV_DCBX_MAX_APPS);

    // The same bytes as events; the event buffer is exactly the input.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[std::max<size_t>(size, 1)]);
    std::copy(data, data + size, exact.get());
    auto port = std::make_unique<halv_port_info>();
    for (uint8_t mib_byte : {0x80, 0x81, 0x40, 0xC0}) {
        halv_ctl_q_event event{};
        event.desc.params[0] = mib_byte;
        event.buf = exact.get();
        event.buf_size = static_cast<uint16_t>(size);
        event.data_len = static_cast<uint16_t>(size);
        halv_dcb_process_lldp_event(port.get(), &event);
        FUZZ_CHECK(port->local_dcbx_cfg.app_count <= HALV_DCBX_MAX_APPS);
        FUZZ_CHECK(port->remote_dcbx_cfg.app_count <= HALV_DCBX_MAX_APPS);
    }
    uint8_t built[HALV_LLDPDU_SIZE];
    uint16_t length = 0;
    halv_dcb_cfg_to_lldp(built, &length, cfg.get());
    FUZZ_CHECK(length <= HALV_LLDPDU_SIZE);
    return 0;
}

TARN_FUZZ_TARGET(lldp_mib)
