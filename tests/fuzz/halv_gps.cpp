// What the 100G module parses from the GNSS receiver: the bytes it hands out on the I2C stream (the
// version reply, acknowledgements and the RF monitoring reply) come from the input. The version
// query, the RF block state and a raw read run on an emulated adapter with the clock unit; nothing
// may be written past a buffer (the sanitizers watch) and the tools queue is free afterwards.
//
// Input: the caller's buffer size for the version query (16 bits), the RF block index (8 bits), the
// raw read's buffer size (16 bits, at most 512), then the stream bytes.
#include <memory>
#include <string>
#include <vector>

#include "devices/halv/halvmodel.h"
#include "emuhost.h"
#include "emupci.h"
#include "fuzz/devicerun.h"
#include "kopslottypes.h"

int FuzzTarget_halv_gps(const uint8_t* data, size_t size);

namespace {

constexpr size_t kGpsFuzzMaxInput = 2048;
constexpr uint16_t kGpsFuzzRawLimit = 512;

const char* const kGpsFuzzMachine =
    "machine name=fuzz\n"
    "function 0:3:0.0 vendor=0x7A4E device=0x1009 subvendor=0x7A4E subdevice=0x0010 "
    "bar0=mem64p:0xF0000000:0x2000000 caps=pm,msi,msix,pcie driver=halv unit=0 model=halv\n";

}  // namespace

int FuzzTarget_halv_gps(const uint8_t* data, size_t size) {
    static fuzz::Scratch scratch;
    fuzz::InputReader input(data, size, kGpsFuzzMaxInput);
    const uint16_t info_size = input.Word();
    const uint8_t block = input.Byte();
    const uint16_t raw_size = static_cast<uint16_t>(input.Word() % (kGpsFuzzRawLimit + 1));
    std::vector<uint8_t> stream;
    while (input.More()) stream.push_back(input.Byte());

    auto host = fuzz::StartDeviceHost(scratch, kGpsFuzzMachine);
    if (!host) return 0;
    emu::EmuPciFunction* function = host->Component<emu::EmuPciBus>().Find(0, 3, 0, 0);
    auto* model = function != nullptr ? dynamic_cast<emu::EmuHalvModel*>(function->Model.get()) : nullptr;
    FUZZ_CHECK(model != nullptr);
    if (model == nullptr) return 0;
    emu::EmuHalvCguState& cgu = model->Adapter().Cgu;
    cgu.Silent = true;

    KopSetHost(host.get());
    KOP_ADAPTER_HANDLE handle = nullptr;
    if (KopInitializeOsEx(KOP_INIT_OS_QUIET | KOP_INIT_OS_DRIVERLESS) == KOP_SUCCESS) {
        KOP_DEVICE_LOCATION location{};
        location.Packed = KopMakePackedLocation(0, 3, 0, 0);
        if (KopInitializeAdapter(location, nullptr, &handle, 0x60002800) == KOP_SUCCESS) {
            // Exact-size heap buffers, so that a write past one is caught.
            cgu.Out.assign(stream.begin(), stream.end());
            auto info = std::make_unique<uint8_t[]>(info_size == 0 ? 1 : info_size);
            uint16_t info_length = info_size;
            (void)KopGpsGetInfo(handle, info.get(), &info_length);
            FUZZ_CHECK(info_length <= info_size);

            cgu.Out.assign(stream.begin(), stream.end());
            KOP_GPS_RF_BLOCK_STATE state{};
            uint32_t count = 0;
            (void)KopGpsGetRfBlockState(handle, block, &state, &count);

            cgu.Out.assign(stream.begin(), stream.end());
            auto raw = std::make_unique<uint8_t[]>(raw_size == 0 ? 1 : raw_size);
            uint16_t raw_length = raw_size;
            (void)KopGpsReadData(handle, raw.get(), &raw_length);
            FUZZ_CHECK(raw_length <= raw_size);

            FUZZ_CHECK(model->Peek(emu::halvreg::kMailbox) == 0xFFFFFFFF);
            FUZZ_CHECK(KopReleaseAdapter(handle) == KOP_SUCCESS);
        }
        KopExitOs();
    }
    fuzz::EndDeviceRun(host);
    return 0;
}

TARN_FUZZ_TARGET(halv_gps)
