// The emulated kernel support driver: the module "jaqfreebsd.ko" (installed or not, loaded
// or not), the programs kldstat, kldload and kldunload, and its node "/dev/kop" serving the
// four request families.
//
// Machine option "machine pyx_driver=absent|installed|loaded" sets the state at start
// (default absent: no module file). "machine dma_below_4g=1" places the blocks between
// kLowMemoryBase and kLowMemoryEnd instead, stepping over BARs and the configuration window, for
// devices that take 32-bit physical addresses (a block that does not fit there is refused).
//
// The driver hands out device-visible memory (non-paged blocks and DMA blocks) as plain RAM
// regions of the host well above 4 GiB; the "kernel address" of a block is the process
// address of its RAM, so device models reach a block through its physical address
// (host.PhysRead/PhysWrite) and the process through the kernel address or a mapping. Each block
// asked for is an occasion of the host's AllocationFault; a taken one fails with ENOMEM. A copy
// out of a block (requests 49 and 50) is a memory poll of the caller (EmuHost::PollMemory).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "emuhost.h"

struct KOP_PYX_DRIVER_REQUEST;

namespace emu {

struct EmuKopResource {
    uint32_t Kind = 0;  // 1 I/O, 2 memory
    uint64_t Address = 0;
};

class EmuKopDriver : public EmuComponent {
public:
    static constexpr const char* kModulePath = "/boot/kernel/jaqfreebsd.ko";
    static constexpr const char* kModuleName = "jaqfreebsd.ko";
    static constexpr const char* kNodePath = "/dev/kop";
    static constexpr const char* kMessagesPath = "/var/log/messages";
    static constexpr uint64_t kMemoryBase = 0x10'0000'0000ULL;  // first block's physical address
    static constexpr uint64_t kLowMemoryBase = 0x2000'0000ULL;   // dma_below_4g=1
    static constexpr uint64_t kLowMemoryEnd = 0x1'0000'0000ULL;
    static constexpr uint64_t kKernelDeviceBase = 0xFFFFF800'10000000ULL;

    explicit EmuKopDriver(EmuHost& host);

    // ---- module state ----
    bool Installed() const;
    void SetInstalled(bool installed);  // creates or removes the module file
    bool Loaded() const { return Loaded_; }
    // Loads or unloads at once, as a successful kldload or kldunload would.
    void SetLoaded(bool loaded);

    // ---- knobs ----
    std::string Version = "1.2.0.0";                          // answer of the version request
    int32_t OtherProcessReferences = 0;                       // added to this process's references
    bool LoadFails = false;                                   // kldload fails
    bool UnloadFails = false;                                 // kldunload fails
    bool RefuseInUseMark = false;                             // management request 2 answers "not done"
    bool MmapRefused = false;                                 // mapping the node fails (an old driver)
    uint64_t LargestBlock = 0x1000'0000ULL;                   // larger non-paged or DMA blocks are refused
    std::set<std::pair<uint64_t, uint64_t>> FailingRequests;  // (family, code) that fail
    bool FailAllRequests = false;
    int32_t FailError = KOP_HOST_EIO;         // error of a failing request
    uint32_t RegionsStatus = 0;               // status answered to memory-regions requests
    bool RegionsWithoutKernelDevice = false;  // answer kernel device 0
    // Answered to memory-regions requests in place of the function's BARs.
    std::optional<std::array<EmuKopResource, 6>> RegionsAnswer;
    // Answers of the offered requests no tool uses (kernel codes 0, 27, 40, 41, 42, 59).
    std::map<uint64_t, uint64_t> KernelAnswers;

    // ---- driver state ----
    int32_t ProcessReferences = 0;         // references this process holds
    std::set<uint32_t> InUse;              // packed locations marked in use
    std::set<uint32_t> ClaimedRegions;     // packed locations whose regions are requested
    bool Logging = false;                  // driver logging switched on (request 54)
    std::set<uint64_t> InterruptContexts;  // kernel-mode context addresses (request 1)
    struct Block {
        uint64_t Physical = 0;
        uint64_t Size = 0;
        uint64_t KernelDevice = 0;  // DMA block of this device; 0 for non-paged blocks
        bool Dma = false;
    };
    const std::map<uint64_t, Block>& Blocks() const { return Blocks_; }  // by kernel address
    uint32_t LastRequest36Argument = 0;

    // ---- what happened ----
    std::map<std::pair<uint64_t, uint64_t>, int> RequestCounts;  // (family, code) -> requests
    int RequestCount(uint64_t family, uint64_t code) const;
    int TotalRequests() const;
    int Loads = 0, Unloads = 0;

    // The kernel device handle the driver gives for a function.
    static uint64_t KernelDeviceOf(uint32_t packed) { return kKernelDeviceBase + uint64_t{packed} * 0x1000; }
    // Sets the interrupt-seen flag in every registered kernel-mode context; answers how many.
    int SignalInterrupts();

private:
    int Ioctl(uint64_t request, void* argument, int32_t& error);
    int32_t Serve(uint64_t family, KOP_PYX_DRIVER_REQUEST& record);
    int32_t Management(KOP_PYX_DRIVER_REQUEST& record);
    int32_t Kernel(KOP_PYX_DRIVER_REQUEST& record);
    int32_t DeviceContext(KOP_PYX_DRIVER_REQUEST& record);
    int32_t Device(KOP_PYX_DRIVER_REQUEST& record);
    int32_t Regions(KOP_PYX_DRIVER_REQUEST& record, bool request);
    // Allocates a block of RAM; 0 when size or alignment cannot be served.
    uint64_t AllocateBlock(uint64_t size, uint64_t alignment, uint64_t kernel_device, bool dma, uint64_t* physical);
    bool FreeBlock(uint64_t kernel_address, bool dma, uint64_t kernel_device);
    // The block holding [address, address + length), or null.
    const Block* KernelRange(uint64_t address, uint64_t length, uint64_t* physical) const;
    bool KnownKernelDevice(uint64_t kernel_device);
    void AppendMessage(const std::string& text);

    EmuHost& Host_;
    bool Loaded_ = false;
    std::map<uint64_t, Block> Blocks_;
    uint64_t NextPhysical_ = kMemoryBase;
    bool LowMemory_ = false;
};

}  // namespace emu
