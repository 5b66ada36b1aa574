// The switch module's walk over the PCI Vital Product Data for the PEP number: the VPD image is
// the input (tags, lengths past their resources or wrapping the address, keywords cut short). The
// walk runs on an emulated chip; it must end with a known status after a bounded number of VPD
// reads, and a PEP number it reports must come from a "VP" keyword of length 2 in the image.
#include <cstdio>
#include <memory>
#include <string>

#include "../../adapters/module6/sorn_i.h"
#include "devices/sorn/sornmodel.h"
#include "emuhost.h"
#include "emupci.h"
#include "fuzz/devicerun.h"

int FuzzTarget_sorn_vpd(const uint8_t* data, size_t size);

namespace {

constexpr size_t kSornVpdFuzzMaxInput = 2048;
// Tags and keywords the walk may look at, times the VPD reads one of them takes at most.
constexpr uint32_t kSornVpdFuzzMaxReads = 256 * 6;

std::string SornVpdFuzzMachine(const uint8_t* data, size_t size) {
    std::string hex;
    for (size_t i = 0; i < size; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof(byte), "%02X", data[i]);
        hex += byte;
    }
    return "machine name=fuzz\n"
           "function 0:3:0.0 vendor=0x7A4E device=0x3600 model=sorn bar0=mem32:0xF0000000:0x400000 "
           "caps=pm,pcie@0x70,msix@0xB0 vpd_delay_us=0 vpd_image=" +
           hex + "\n";
}

}  // namespace

int FuzzTarget_sorn_vpd(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    if (size > kSornVpdFuzzMaxInput) return 0;
    auto host = fuzz::StartDeviceHost(scratch, SornVpdFuzzMachine(data, size));
    if (!host) return 0;
    emu::EmuPciFunction* function = host->Component<emu::EmuPciBus>().Find(0, 3, 0, 0);
    auto* model = function != nullptr ? dynamic_cast<emu::EmuSornModel*>(function->Model.get()) : nullptr;
    FUZZ_CHECK(model != nullptr);
    if (model == nullptr) return 0;

    KopSetHost(host.get());
    if (KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_DRIVERLESS) == KOP_SUCCESS) {
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        uint8_t pep = KOP_SORN_PEP_UNKNOWN;
        const uint32_t status = _KopSornReadPepNumberFromVpd(location, model->Vpd().Capability(), &pep);
        FUZZ_CHECK(status == KOP_SUCCESS || status == KOP_FEATURE_NOT_SUPPORTED_CURRENT_MODE ||
                   status == KOP_PCI_CAPABILITY_NOT_FOUND);
        FUZZ_CHECK(model->Vpd().ReadsStarted <= kSornVpdFuzzMaxReads);
        if (status == KOP_SUCCESS) {
            const std::string image(data, data + size);
            FUZZ_CHECK(image.find(std::string("VP\x02", 3)) != std::string::npos);
        } else {
            FUZZ_CHECK(pep == KOP_SORN_PEP_UNKNOWN);
        }
        KopExitOs();
    }
    fuzz::EndDeviceRun(host);
    return 0;
}

TARN_FUZZ_TARGET(sorn_vpd)
