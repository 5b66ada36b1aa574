/*
 * Plays a kernel module for an emulated FreeBSD machine: a device node answers ioctl and mmap, and
 * three emulated programs list, load and unload the module. Each ioctl carries one fixed record,
 * which is copied in, checked against the parameter count for its code, handed to the server of
 * its family and copied back only on success. The families share one table of memory blocks, whose
 * RAM belongs to the host, and a kernel address is simply the process address of that RAM. Loading
 * must come before any request is served, and unloading drops the blocks, claims, marks and
 * interrupt contexts. Public switches and counters let a caller force failures and see what was
 * asked.
 */
#include "emukopdriver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "emupci.h"
#include "koppyx.h"
#include "koptypes.h"

namespace emu {

namespace {

// Offsets count from the start of the whole record, whose first 16 bytes come before Parameters,
// so offset 24 lands on Parameters + 8. The caller must keep offset at 16 or more and offset +
// sizeof(T) inside the record. T decides how many bytes are written, which is why callers spell it
// out.
template <class T>
void Put(KOP_PYX_DRIVER_REQUEST& record, size_t offset, const T& value) {
    // Copied bytewise because fields need not be aligned for their type: a 64-bit address sits at
    // offset 44 in the regions answer.
    std::memcpy(record.Parameters + (offset - 16), &value, sizeof(T));
}

// Reads with the same offsets as Put. Several requests use one offset for input and then for
// output, so an input must be read before the answer overwrites it.
template <class T>
T Get(const KOP_PYX_DRIVER_REQUEST& record, size_t offset) {
    T value;
    std::memcpy(&value, record.Parameters + (offset - 16), sizeof(T));
    return value;
}

// Serves mapped registers and block addresses alike, since both travel in the record as plain
// numbers that are pointers in this process.
uint8_t* PointerOf(uint64_t address) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)); }

// Parameter bytes each request carries; a record with another count is refused.
int ExpectedParameterBytes(uint64_t family, uint64_t code) {
    // The counts leave out the 16 bytes before Parameters. A layout whose last field is eight
    // bytes at offset 112, such as the regions answer, needs 112 + 8 - 16 = 104. A new request
    // needs its count here as well as a case in its server, or Ioctl refuses it before it is
    // served.
    switch (family) {
        case KOP_PYX_MANAGEMENT_REQUEST:
            switch (code) {
                case 1:
                case 2:
                    return 24;
                case 3:
                case 4:
                case 8:
                    return 104;
                case 5:
                case 6:
                case 7:
                    return 4;
                case 9:
                    return 32;
                case 10:
                    return 40;
                case 11:
                    return 16;
                default:
                    return -1;
            }
        case KOP_PYX_DEVICE_CONTEXT_REQUEST:
            return code == 1 || code == 3 ? 16 : -1;
        case KOP_PYX_KERNEL_REQUEST:
            switch (code) {
                case 0:
                case 27:
                    return 8;
                case 1:
                case 2:
                case 3:
                case 7:
                case 8:
                case 9:
                case 13:
                case 14:
                case 15:
                    return 16;
                case 19:
                case 20:
                case 21:
                    return 24;
                case 25:
                case 26:
                case 57:
                case 58:
                    return 40;
                case 36:
                    return 4;
                case 37:
                case 42:
                case 48:
                case 49:
                case 50:
                case 51:
                case 59:
                    return 24;
                case 38:
                case 55:
                    return 32;
                case 39:
                case 40:
                case 41:
                case 56:
                    return 16;
                case 47:
                    return 204;
                case 54:
                    return 1;
                default:
                    return -1;
            }
        case KOP_PYX_DEVICE_REQUEST:
            switch (code) {
                case 1:
                    return 2;
                case 2:
                    return 4088;
                case 3:
                    return 288;
                case 4:
                case 5:
                    return 32;
                case 6:
                    return 40;
                case 7:
                    return 24;
                default:
                    return -1;
            }
        default:
            return -1;
    }
}

// Block sizes are rounded up to this, and no block is aligned to less.
constexpr uint64_t kPage = 4096;

}  // namespace

// The handlers registered here capture this object, so it must stay at its address for as long as
// the host may call them. The node starts absent and appears only through SetLoaded; the machine's
// options are read last, once everything they may switch on is in place.
EmuKopDriver::EmuKopDriver(EmuHost& host) : Host_(host) {
    EmuNode& node = Host_.Node(kNodePath);
    node.Present = false;
    node.Ioctl = [this](uint64_t request, void* argument, int32_t& error) { return Ioctl(request, argument, error); };
    // The mmap offset is taken as a physical address. An unloaded module and a forced refusal look
    // the same to the caller: ENODEV.
    node.Mmap = [this](size_t length, uint64_t offset, int32_t& error) -> void* {
        if (!Loaded_ || MmapRefused) {
            error = KOP_HOST_ENODEV;
            return nullptr;
        }
        return Host_.MapPhysical(offset, length, error);
    };

    // The kernel's line is fixed text; only the module's line depends on state, so a caller can
    // tell from the output whether the module is loaded.
    Host_.AddProgram("kldstat", [this](EmuHost&, const std::vector<std::string>&, const std::string&) {
        std::string out = "Id Refs Address                Size Name\n";
        out += " 1   12 0xffffffff80200000  1f3e2d8 kernel\n";
        if (Loaded_) out += " 2    1 0xffffffff82e1a000     9c40 " + std::string(kModuleName) + "\n";
        return EmuProgramResult{0, out};
    });
    // Takes exactly one argument, which may be the full path or either of the two module names.
    // Loading fails with exit code 1 and no text when the module file is missing, the module is
    // already loaded or LoadFails is set. Loads counts only successes made here, not a module
    // loaded by the machine's options.
    Host_.AddProgram("kldload", [this](EmuHost&, const std::vector<std::string>& argv, const std::string&) {
        if (argv.size() != 2) return EmuProgramResult{1, ""};
        const std::string& path = argv[1];
        bool ours = path == kModulePath || path == kModuleName || path == "jaqfreebsd";
        if (!ours || !Installed() || Loaded_ || LoadFails) return EmuProgramResult{1, ""};
        SetLoaded(true);
        ++Loads;
        return EmuProgramResult{0, ""};
    });
    // Accepts the two names but, unlike kldload, not the path. Unloads rises only after SetLoaded
    // has dropped the module's state.
    Host_.AddProgram("kldunload", [this](EmuHost&, const std::vector<std::string>& argv, const std::string&) {
        if (argv.size() != 2) return EmuProgramResult{1, ""};
        bool ours = argv[1] == kModuleName || argv[1] == "jaqfreebsd";
        // A module whose node is still open refuses to go (EBUSY).
        if (!ours || !Loaded_ || UnloadFails || Host_.IsNodeOpen(kNodePath)) return EmuProgramResult{1, ""};
        SetLoaded(false);
        ++Unloads;
        return EmuProgramResult{0, ""};
    });

    // Without the option the module is absent. Both "installed" and "loaded" write the module
    // file; "loaded" then marks it loaded directly, without going through kldload and its checks.
    auto option = Host_.Machine().Options.find("pyx_driver");
    std::string state = option != Host_.Machine().Options.end() ? option->second : "absent";
    if (state == "installed" || state == "loaded") SetInstalled(true);
    if (state == "loaded") SetLoaded(true);
    auto low = Host_.Machine().Options.find("dma_below_4g");
    if (low != Host_.Machine().Options.end()) {
        // With "1", blocks are placed from kLowMemoryBase upwards and AllocateBlock starts
        // checking for regions in the way. "0" equals leaving the option out, and any other value
        // is reported to the host as a bad machine.
        if (low->second == "1") {
            LowMemory_ = true;
            NextPhysical_ = kLowMemoryBase;
        } else if (low->second != "0") {
            Host_.RefuseMachine("machine: dma_below_4g takes 0 or 1");
        }
    }
}

// The file itself is the state: nothing is cached, so a program that removes the file also makes
// the next kldload fail.
bool EmuKopDriver::Installed() const { return Host_.FileExists(kModulePath); }

// Touches only the file. Removing it leaves a loaded module loaded and serving.
void EmuKopDriver::SetInstalled(bool installed) {
    if (installed) {
        Host_.SetFileContents(kModulePath,
                              "\x7f"
                              "ELF jaqfreebsd kernel module\n");
    } else {
        // The error code overload keeps a file that is already gone from throwing; the outcome is
        // ignored.
        std::error_code ec;
        std::filesystem::remove(Host_.HostPath(kModulePath), ec);
    }
}

// Loading only sets the flag and shows the node; the clean-up below runs on unload. Request
// counters and the forced failures are not reset, so they can be read across a reload.
// OtherProcessReferences stays too, as it stands for processes other than this one.
void EmuKopDriver::SetLoaded(bool loaded) {
    Loaded_ = loaded;
    Host_.Node(kNodePath).Present = loaded;
    if (loaded) return;
    // The module's state goes with it.
    for (const auto& block : Blocks_) Host_.RemoveRegion(block.second.Physical);
    // The regions have to be removed from the host first, because the table holds the only
    // physical addresses to find them by.
    Blocks_.clear();
    ProcessReferences = 0;
    InUse.clear();
    ClaimedRegions.clear();
    InterruptContexts.clear();
    Logging = false;
}

// Looks the pair up without inserting, so asking about a request that was never made gives 0 and
// leaves no entry.
int EmuKopDriver::RequestCount(uint64_t family, uint64_t code) const {
    auto it = RequestCounts.find({family, code});
    return it == RequestCounts.end() ? 0 : it->second;
}

// Includes requests that were refused, since Ioctl counts a record before it checks or serves it.
int EmuKopDriver::TotalRequests() const {
    int total = 0;
    for (const auto& entry : RequestCounts) total += entry.second;
    return total;
}

// Sets byte 4 of each registered context to 1 and returns how many were written. The range asked
// for is five bytes, the four before the flag and the flag itself, so a context that no longer
// fits in a block is skipped rather than written past its end.
int EmuKopDriver::SignalInterrupts() {
    int count = 0;
    for (uint64_t context : InterruptContexts) {
        uint64_t physical = 0;
        if (KernelRange(context, sizeof(uint32_t) + 1, &physical) == nullptr) continue;
        uint8_t seen = 1;
        if (Host_.PhysWrite(physical + 4, &seen, 1)) ++count;
    }
    return count;
}

// ---- requests ----

int EmuKopDriver::Ioctl(uint64_t request, void* argument, int32_t& error) {
    // The checks run in a fixed order that decides which error wins: an unknown family gives
    // ENOTTY even with a null argument, and a null argument gives EFAULT even when the module is
    // not loaded. None of these three refusals is counted.
    uint64_t family = request;
    if (family != KOP_PYX_KERNEL_REQUEST && family != KOP_PYX_DEVICE_REQUEST &&
        family != KOP_PYX_DEVICE_CONTEXT_REQUEST && family != KOP_PYX_MANAGEMENT_REQUEST) {
        error = KOP_HOST_ENOTTY;
        return -1;
    }
    if (argument == nullptr) {
        error = KOP_HOST_EFAULT;
        return -1;
    }
    if (!Loaded_) {
        error = KOP_HOST_ENXIO;
        return -1;
    }
    // The system copies the record in, and back out only when the request succeeds.
    KOP_PYX_DRIVER_REQUEST record;
    std::memcpy(&record, argument, sizeof(record));
    // Counted before the forced failures and the size check, so a caller can see that a request
    // arrived even when it was made to fail.
    ++RequestCounts[{family, record.FunctionCode}];
    if (FailAllRequests || FailingRequests.count({family, record.FunctionCode})) {
        error = FailError;
        return -1;
    }
    // The count must match exactly; a larger one is refused as well. A code that the table does
    // not know yields -1 there.
    if (ExpectedParameterBytes(family, record.FunctionCode) != static_cast<int>(record.ParameterBytes)) {
        error = KOP_HOST_EINVAL;
        return -1;
    }
    // Serve works on the local copy, so anything a server wrote into it before failing never
    // reaches the caller.
    int32_t result = Serve(family, record);
    if (result != 0) {
        error = result;
        return -1;
    }
    std::memcpy(argument, &record, sizeof(record));
    return 0;
}

// Returns 0 or the errno value for Ioctl to report. The default can stand for the device family
// because Ioctl has already turned away every family but these four.
int32_t EmuKopDriver::Serve(uint64_t family, KOP_PYX_DRIVER_REQUEST& record) {
    switch (family) {
        case KOP_PYX_MANAGEMENT_REQUEST:
            return Management(record);
        case KOP_PYX_KERNEL_REQUEST:
            return Kernel(record);
        case KOP_PYX_DEVICE_CONTEXT_REQUEST:
            return DeviceContext(record);
        default:
            return Device(record);
    }
}

int32_t EmuKopDriver::Management(KOP_PYX_DRIVER_REQUEST& record) {
    switch (record.FunctionCode) {
        // The mark is advisory state kept per location; no check is made that a device exists
        // there.
        case KOP_PYX_MGMT_IS_DEVICE_IN_USE: {
            uint32_t packed = Get<uint32_t>(record, 16);  // the location's packed form
            Put<uint8_t>(record, 32, InUse.count(packed) ? 1 : 0);
            return 0;
        }
        case KOP_PYX_MGMT_SET_DEVICE_IN_USE: {
            uint32_t packed = Get<uint32_t>(record, 16);  // the location's packed form
            uint8_t state = Get<uint8_t>(record, 33);
            // The refusal is told in the record, not by an errno: the ioctl succeeds and byte 32
            // says 0, so a caller has to look at the answer.
            if (RefuseInUseMark) {
                Put<uint8_t>(record, 32, 0);
                return 0;
            }
            if (state) {
                InUse.insert(packed);
            } else {
                InUse.erase(packed);
            }
            Put<uint8_t>(record, 32, 1);
            return 0;
        }
        case KOP_PYX_MGMT_REQUEST_MEMORY_REGIONS:
            return Regions(record, true);
        case KOP_PYX_MGMT_GET_MEMORY_REGIONS:
            return Regions(record, false);
        case KOP_PYX_MGMT_RELEASE_MEMORY_REGIONS: {
            uint32_t packed = Get<uint32_t>(record, 24);  // the location's packed form
            // The caller must hand back the kernel device it was given for this location, and the
            // claim must still stand. A second release of the same location therefore fails with
            // EINVAL.
            if (Get<uint64_t>(record, 112) != KernelDeviceOf(packed) || !ClaimedRegions.count(packed)) {
                return KOP_HOST_EINVAL;
            }
            ClaimedRegions.erase(packed);
            Put<uint32_t>(record, 16, 0);
            return 0;
        }
        case KOP_PYX_MGMT_GET_REFERENCE_COUNT:
            // The caller sees the sum. With one reference of its own and two set for other
            // processes it reads 3, while decrementing can only take away its own one.
            Put<uint32_t>(record, 16, static_cast<uint32_t>(ProcessReferences + OtherProcessReferences));
            return 0;
        case KOP_PYX_MGMT_INCREMENT_REFERENCE_COUNT:
            ++ProcessReferences;
            return 0;
        case KOP_PYX_MGMT_DECREMENT_REFERENCE_COUNT:
            // Keeps the count from going below zero; references of other processes do not help a
            // caller that holds none.
            if (ProcessReferences <= 0) return KOP_HOST_EINVAL;
            --ProcessReferences;
            return 0;
        case KOP_PYX_MGMT_GET_VERSION: {
            std::memset(record.Parameters, 0, 32);
            // At most 31 of the 32 cleared bytes are filled, so the text ends in a zero byte
            // however long Version is.
            std::memcpy(record.Parameters, Version.data(), std::min<size_t>(Version.size(), 31));
            return 0;
        }
        case KOP_PYX_MGMT_ALLOCATE_DMA_MEMORY: {
            uint64_t kernel_device = Get<uint64_t>(record, 16);
            // Checked before allocating, so a bad device handle costs no memory. The same handle
            // is stored with the block and asked for again when it is freed.
            if (!KnownKernelDevice(kernel_device)) return KOP_HOST_EINVAL;
            uint64_t physical = 0;
            uint64_t kernel =
                AllocateBlock(Get<uint32_t>(record, 32), Get<uint32_t>(record, 36), kernel_device, true, &physical);
            if (kernel == 0) return KOP_HOST_ENOMEM;
            Put<uint64_t>(record, 24, kernel);
            Put<uint64_t>(record, 40, physical);
            return 0;
        }
        case KOP_PYX_MGMT_FREE_DMA_MEMORY:
            return FreeBlock(Get<uint64_t>(record, 24), true, Get<uint64_t>(record, 16)) ? 0 : KOP_HOST_EINVAL;
        default:
            return KOP_HOST_EINVAL;
    }
}

// Serves both the request and the plain query; they differ only in the claim at the end. The ioctl
// succeeds whenever the location holds a device, and RegionsStatus travels inside the record as
// the outcome.
int32_t EmuKopDriver::Regions(KOP_PYX_DRIVER_REQUEST& record, bool request) {
    uint32_t packed = Get<uint32_t>(record, 24);  // the location's packed form
    auto& bus = Host_.Component<EmuPciBus>();
    if (bus.FindPacked(packed) == nullptr) return KOP_HOST_ENODEV;
    std::array<EmuKopResource, 6> entries{};
    if (RegionsAnswer) {
        entries = *RegionsAnswer;
    } else {
        // Each BAR in the entry of its BAR register, as the kernel allocates them.
        for (const EmuBar& bar : bus.Bars(EmuPciLocation::FromPacked(packed))) {
            // There are six entries, and the index is used directly to pick one, so a BAR outside
            // 0 to 5 has no place here. An entry without a BAR stays zero.
            if (bar.Index < 0 || bar.Index >= 6) continue;
            entries[static_cast<size_t>(bar.Index)] = {
                bar.Kind == EmuBarKind::Io ? KOP_BAR_KIND_IO : KOP_BAR_KIND_MEMORY, bar.Address};
        }
    }
    // Entries are packed 12 bytes apart, a 32-bit kind and then a 64-bit address. Entry 2 has its
    // kind at 64 and its address at 68; entry 5 ends at 112, where the kernel device begins.
    for (size_t i = 0; i < entries.size(); ++i) {
        Put<uint32_t>(record, 40 + 12 * i, entries[i].Kind);
        Put<uint64_t>(record, 44 + 12 * i, entries[i].Address);
    }
    Put<uint32_t>(record, 16, RegionsStatus);
    Put<uint64_t>(record, 112, RegionsWithoutKernelDevice ? 0 : KernelDeviceOf(packed));
    // Only a request that reports success leaves a claim, so a release after a failed one is
    // refused.
    if (request && RegionsStatus == 0) ClaimedRegions.insert(packed);
    return 0;
}

int32_t EmuKopDriver::Kernel(KOP_PYX_DRIVER_REQUEST& record) {
    uint64_t code = record.FunctionCode;
    // Canned replies by function code; a code nobody set answers 0.
    auto answer = [&](uint64_t c) {
        auto it = KernelAnswers.find(c);
        return it == KernelAnswers.end() ? uint64_t{0} : it->second;
    };
    switch (code) {
        case KOP_PYX_KERNEL_QUERY:
            Put<uint32_t>(record, 16, 0);
            Put<uint32_t>(record, 20, static_cast<uint32_t>(answer(code)));
            return 0;
        case KOP_PYX_KERNEL_READ_PORT8:
        case KOP_PYX_KERNEL_READ_PORT16:
        case KOP_PYX_KERNEL_READ_PORT32: {
            int width = code == KOP_PYX_KERNEL_READ_PORT8 ? 1 : code == KOP_PYX_KERNEL_READ_PORT16 ? 2 : 4;
            uint32_t value = 0;
            if (!Host_.PortRead(Get<uint16_t>(record, 24), width, &value)) return KOP_HOST_EINVAL;
            // The port value is cut to the access width: for two bytes the mask is (1 << 16) - 1 =
            // 0xFFFF. Width 4 is left out because shifting a 32-bit value by 32 is undefined.
            Put<uint32_t>(record, 16, width == 4 ? value : value & ((1u << (8 * width)) - 1));
            return 0;
        }
        case KOP_PYX_KERNEL_WRITE_PORT8:
        case KOP_PYX_KERNEL_WRITE_PORT16:
        case KOP_PYX_KERNEL_WRITE_PORT32: {
            int width = code == KOP_PYX_KERNEL_WRITE_PORT8 ? 1 : code == KOP_PYX_KERNEL_WRITE_PORT16 ? 2 : 4;
            uint32_t value = Get<uint32_t>(record, 24);
            if (width < 4) value &= (1u << (8 * width)) - 1;
            // A port that takes no write is reported as 0 in the answer byte, while a failed port
            // read above fails the whole request with EINVAL.
            Put<uint8_t>(record, 16, Host_.PortWrite(Get<uint16_t>(record, 18), width, value) ? 1 : 0);
            return 0;
        }
        case KOP_PYX_KERNEL_READ_REGISTER8:
        case KOP_PYX_KERNEL_READ_REGISTER16:
        case KOP_PYX_KERNEL_READ_REGISTER32: {
            uint8_t* address = PointerOf(Get<uint64_t>(record, 24));
            if (address == nullptr) return KOP_HOST_EFAULT;
            uint32_t value = code == KOP_PYX_KERNEL_READ_REGISTER8    ? Host_.Read8(address)
                             : code == KOP_PYX_KERNEL_READ_REGISTER16 ? Host_.Read16(address)
                                                                      : Host_.Read32(address);
            Put<uint32_t>(record, 16, value);
            return 0;
        }
        case KOP_PYX_KERNEL_WRITE_REGISTER8:
        case KOP_PYX_KERNEL_WRITE_REGISTER16:
        case KOP_PYX_KERNEL_WRITE_REGISTER32: {
            uint8_t* address = PointerOf(Get<uint64_t>(record, 24));
            if (address == nullptr) return KOP_HOST_EFAULT;
            if (code == KOP_PYX_KERNEL_WRITE_REGISTER8) {
                Host_.Write8(address, Get<uint8_t>(record, 32));
            } else if (code == KOP_PYX_KERNEL_WRITE_REGISTER16) {
                Host_.Write16(address, Get<uint16_t>(record, 32));
            } else {
                Host_.Write32(address, Get<uint32_t>(record, 32));
            }
            Put<uint8_t>(record, 16, 1);
            return 0;
        }
        case KOP_PYX_KERNEL_MAP_MEMORY:
        case KOP_PYX_KERNEL_MAP_MEMORY_EX: {
            int32_t error = 0;
            uint32_t length = Get<uint32_t>(record, 40);
            void* address = Host_.MapPhysical(Get<uint64_t>(record, 32), length, error);
            // The host's own error is passed on when it gives one; otherwise EINVAL, since
            // returning 0 here would tell Ioctl the mapping had worked.
            if (address == nullptr) return error ? error : KOP_HOST_EINVAL;
            Put<uint64_t>(record, 24, reinterpret_cast<uintptr_t>(address));
            Put<uint32_t>(record, 40, length);
            Put<uint32_t>(record, 16, 0);
            return 0;
        }
        case KOP_PYX_KERNEL_UNMAP_MEMORY:
        case KOP_PYX_KERNEL_UNMAP_MEMORY_EX:
            if (Host_.Munmap(PointerOf(Get<uint64_t>(record, 24)), Get<uint32_t>(record, 40)) != 0) {
                return KOP_HOST_EINVAL;
            }
            Put<uint32_t>(record, 16, 0);
            return 0;
        case KOP_PYX_KERNEL_QUERY27:
            Put<uint64_t>(record, 16, answer(code));
            return 0;
        case KOP_PYX_KERNEL_REQUEST36:
            LastRequest36Argument = Get<uint32_t>(record, 16);
            return 0;
        case KOP_PYX_KERNEL_GET_PHYSICAL_ADDRESS: {
            uint64_t physical = 0;
            // A length of one byte is enough, as only the address itself is translated. Addresses
            // outside the driver's blocks, mapped registers among them, have no answer here.
            if (KernelRange(Get<uint64_t>(record, 24), 1, &physical) == nullptr) return KOP_HOST_EINVAL;
            Put<uint64_t>(record, 16, physical);
            return 0;
        }
        case KOP_PYX_KERNEL_ALLOCATE_NON_PAGED:
        case KOP_PYX_KERNEL_ALLOCATE_NON_PAGED_EX: {
            uint64_t physical = 0;
            // Device 0 and the false flag mark the block as not being DMA memory, so only the
            // matching free below can release it.
            uint64_t kernel = AllocateBlock(Get<uint32_t>(record, 24), Get<uint32_t>(record, 28), 0, false, &physical);
            if (kernel == 0) return KOP_HOST_ENOMEM;
            Put<uint64_t>(record, 16, kernel);
            Put<uint64_t>(record, 32, physical);
            return 0;
        }
        case KOP_PYX_KERNEL_FREE_NON_PAGED:
        case KOP_PYX_KERNEL_FREE_NON_PAGED_EX:
            return FreeBlock(Get<uint64_t>(record, 16), false, 0) ? 0 : KOP_HOST_EINVAL;
        case KOP_PYX_KERNEL_REQUEST40:
        case KOP_PYX_KERNEL_REQUEST41:
        case KOP_PYX_KERNEL_REQUEST42:
            Put<uint32_t>(record, 16, static_cast<uint32_t>(answer(code)));
            return 0;
        case KOP_PYX_KERNEL_QUERY59:
            Put<uint64_t>(record, 16, answer(code));
            return 0;
        case KOP_PYX_KERNEL_WRITE_LOG: {
            char text[200] = {};
            // The text starts after a four-byte field. One byte fewer than the buffer is copied,
            // so the last byte stays zero and the text is terminated even if the caller's is not.
            std::memcpy(text, record.Parameters + 4, sizeof(text) - 1);
            AppendMessage(text);
            Put<uint32_t>(record, 16, 0);
            return 0;
        }
        case KOP_PYX_KERNEL_KMEMSET: {
            uint64_t physical = 0;
            uint64_t length = Get<uint64_t>(record, 32);
            if (KernelRange(Get<uint64_t>(record, 24), length, &physical) == nullptr) return KOP_HOST_EFAULT;
            // Only the low byte of the value is used, as memset would do; the range was checked
            // just above against a single block.
            std::memset(Host_.PhysPointer(physical, length), Get<uint32_t>(record, 16) & 0xFF, length);
            return 0;
        }
        case KOP_PYX_KERNEL_KTOU_MEMCPY:
        case KOP_PYX_KERNEL_KTOK_MEMCPY:
        case KOP_PYX_KERNEL_UTOK_MEMCPY: {
            uint64_t source = Get<uint64_t>(record, 16);
            uint64_t destination = Get<uint64_t>(record, 24);
            uint64_t length = Get<uint64_t>(record, 32);
            uint64_t physical = 0;
            // Kernel-side addresses must lie in the driver's blocks; process addresses are the
            // caller's own.
            bool kernel_source = code != KOP_PYX_KERNEL_UTOK_MEMCPY;
            bool kernel_destination = code != KOP_PYX_KERNEL_KTOU_MEMCPY;
            // KernelRange serves purely as a bounds check here; the physical address is not used.
            // The copy can use the kernel addresses directly because they point at the blocks' RAM
            // in this process. A range that runs from one block into another is refused.
            if (kernel_source && KernelRange(source, length, &physical) == nullptr) return KOP_HOST_EFAULT;
            if (kernel_destination && KernelRange(destination, length, &physical) == nullptr) return KOP_HOST_EFAULT;
            if ((source == 0 || destination == 0) && length != 0) return KOP_HOST_EFAULT;
            // Source and destination may overlap within one block, hence memmove. Length 0 is
            // skipped, since a null process address is let through in that case.
            if (length != 0) std::memmove(PointerOf(destination), PointerOf(source), length);
            if (kernel_source) Host_.PollMemory();
            return 0;
        }
        case KOP_PYX_KERNEL_SET_LOGGING:
            Logging = Get<uint8_t>(record, 16) != 0;
            return 0;
        default:
            return KOP_HOST_EINVAL;
    }
}

int32_t EmuKopDriver::DeviceContext(KOP_PYX_DRIVER_REQUEST& record) {
    uint64_t context = Get<uint64_t>(record, 24);
    uint64_t physical = 0;
    if (record.FunctionCode == KOP_PYX_CONTEXT_INITIALIZE_INTERRUPTS) {
        // The 24-byte kernel-mode context must be the driver's own memory.
        if (KernelRange(context, 24, &physical) == nullptr) return KOP_HOST_EFAULT;
        InterruptContexts.insert(context);
    } else {
        // Removing a context that was never registered, or that went away when its block was
        // freed, is an error.
        if (!InterruptContexts.erase(context)) return KOP_HOST_EINVAL;
    }
    Put<uint32_t>(record, 16, 0);
    return 0;
}

int32_t EmuKopDriver::Device(KOP_PYX_DRIVER_REQUEST& record) {
    auto& bus = Host_.Component<EmuPciBus>();
    uint64_t code = record.FunctionCode;
    // This and the list request concern the whole bus and are answered before the location field
    // is read; the others need a device at the location.
    if (code == KOP_PYX_DEVICE_QUERY) {
        Put<uint16_t>(record, 16, static_cast<uint16_t>(bus.Functions().size()));
        return 0;
    }
    if (code == KOP_PYX_DEVICE_GET_LIST) {
        // The field holds the caller's room on the way in and the number of entries filled on the
        // way out. With room for 2 and five functions, two are written, at offsets 24 and 40, and
        // the answer is 2.
        uint16_t room = Get<uint16_t>(record, 20);
        if (room > KOP_PYX_DEVICE_LIST_MAX) return KOP_HOST_EINVAL;
        uint16_t filled = 0;
        for (const auto& function : bus.Functions()) {
            if (filled == room) break;
            KOP_DEVICE_LOCATION location{};
            location.Packed = function->Location.Packed();
            location.Marker = KOP_LOCATION_MARKER;
            Put<KOP_DEVICE_LOCATION>(record, 24 + 16 * size_t{filled}, location);
            ++filled;
        }
        Put<uint16_t>(record, 20, filled);
        Put<uint32_t>(record, 16, 0);
        return 0;
    }
    uint32_t packed = Get<uint32_t>(record, 24);  // the location's packed form
    if (bus.FindPacked(packed) == nullptr) return KOP_HOST_ENODEV;
    EmuPciLocation where = EmuPciLocation::FromPacked(packed);
    uint32_t offset = Get<uint32_t>(record, 40);
    switch (code) {
        case KOP_PYX_DEVICE_READ_CONFIG_SPACE:
            // The window is 256 bytes, so the last allowed offset is 256 below the end of the
            // configuration space. The bytes are fetched as 64 aligned 32-bit reads.
            if (offset % 4 != 0 || offset > kEmuConfigSize - 256) return KOP_HOST_EINVAL;
            for (uint32_t i = 0; i < 256; i += 4) Put<uint32_t>(record, 44 + i, bus.ReadConfig(where, offset + i, 4));
            break;
        case KOP_PYX_DEVICE_READ_CONFIG32:
            if (offset % 4 != 0 || offset >= kEmuConfigSize) return KOP_HOST_EINVAL;
            Put<uint32_t>(record, 44, bus.ReadConfig(where, offset, 4));
            break;
        case KOP_PYX_DEVICE_WRITE_CONFIG32:
            if (offset % 4 != 0 || offset >= kEmuConfigSize) return KOP_HOST_EINVAL;
            bus.WriteConfig(where, offset, 4, Get<uint32_t>(record, 44));
            break;
        case KOP_PYX_DEVICE_WRITE_CONFIG32_MASKED: {
            if (offset % 4 != 0 || offset >= kEmuConfigSize) return KOP_HOST_EINVAL;
            uint8_t mask = Get<uint8_t>(record, 44);
            uint32_t value = Get<uint32_t>(record, 48);
            // Each set mask bit writes one byte on its own, so the others are not touched or
            // rewritten. Mask 0x5 with value 0x11223344 writes 0x44 at offset and 0x22 at offset +
            // 2.
            for (uint32_t i = 0; i < 4; ++i) {
                if (mask & (1u << i)) bus.WriteConfig(where, offset + i, 1, (value >> (8 * i)) & 0xFF);
            }
            break;
        }
        // Does no more than check that the location holds a device and answer status 0.
        case KOP_PYX_DEVICE_REQUEST7:
            break;
        default:
            return KOP_HOST_EINVAL;
    }
    Put<uint32_t>(record, 16, 0);
    return 0;
}

// ---- memory ----

uint64_t EmuKopDriver::AllocateBlock(uint64_t size, uint64_t alignment, uint64_t kernel_device, bool dma,
                                     uint64_t* physical) {
    if (Host_.TakeAllocation()) return 0;  // the machine has no memory left for it
    // Zero is the failure value throughout, so an empty block is refused rather than given an
    // address.
    if (size == 0 || size > LargestBlock) return 0;
    // A power of two shares no bit with itself less one. The rounding masks below are only right
    // for such alignments; 0 means no wish and becomes one page.
    if (alignment != 0 && (alignment & (alignment - 1)) != 0) return 0;
    uint64_t align = alignment > kPage ? alignment : kPage;
    // Rounds up to the alignment: with 0x12000 as the next address and an alignment of 0x10000 the
    // base is 0x20000. The length is rounded to pages, so 5000 bytes take 8192.
    uint64_t base = (NextPhysical_ + align - 1) & ~(align - 1);
    uint64_t length = (size + kPage - 1) & ~(kPage - 1);
    if (LowMemory_) {
        // Blocks below 4 GiB step over whatever already answers there (BARs, the ECAM window).
        for (uint64_t page = base; page < base + length; page += kPage) {
            if (Host_.FindRegion(page, 1) == nullptr) continue;
            // Moves the base past the occupied page, aligns it again and starts the check over
            // from there. The step back by one page cancels the loop's own increment, and the
            // loop's end follows the new base.
            base = (page + kPage + align - 1) & ~(align - 1);
            page = base - kPage;
        }
        // Returns before anything is changed, so a block that does not fit leaves the next address
        // as it was.
        if (base + length > kLowMemoryEnd) return 0;
    }
    EmuRegion& region = Host_.AddRam(base, length);
    // Addresses only move forward: freed ranges are not handed out again, so a stale physical
    // address does not meet a newer block.
    NextPhysical_ = base + length + kPage;  // a guard page between blocks
    uint64_t kernel = reinterpret_cast<uintptr_t>(region.Ram.get());
    Blocks_[kernel] = Block{base, length, kernel_device, dma};
    *physical = base;
    return kernel;
}

// The block must be named by its exact start address and freed the way it was allocated; DMA
// memory also needs the same kernel device. On a mismatch nothing changes.
bool EmuKopDriver::FreeBlock(uint64_t kernel_address, bool dma, uint64_t kernel_device) {
    auto it = Blocks_.find(kernel_address);
    if (it == Blocks_.end() || it->second.Dma != dma || (dma && it->second.KernelDevice != kernel_device)) {
        return false;
    }
    // Contexts inside the block go with it. Left behind, they could point into a later block whose
    // RAM lands at the same process address, and SignalInterrupts would write there.
    for (auto context = InterruptContexts.begin(); context != InterruptContexts.end();) {
        if (*context >= kernel_address && *context - kernel_address < it->second.Size) {
            context = InterruptContexts.erase(context);
        } else {
            ++context;
        }
    }
    Host_.RemoveRegion(it->second.Physical);
    Blocks_.erase(it);
    return true;
}

const EmuKopDriver::Block* EmuKopDriver::KernelRange(uint64_t address, uint64_t length, uint64_t* physical) const {
    // Finds the first block that starts after the address and steps back to the one that may hold
    // it; if there is none before, the address lies below every block.
    auto it = Blocks_.upper_bound(address);
    if (it == Blocks_.begin()) return nullptr;
    --it;
    uint64_t offset = address - it->first;
    // Comparing the length with what is left avoids a sum that could overflow. In a block of
    // 0x2000 bytes, offset 0x1800 leaves 0x800, so length 0x801 is refused. On failure the
    // caller's physical address is left untouched.
    if (offset >= it->second.Size || length > it->second.Size - offset) return nullptr;
    *physical = it->second.Physical + offset;
    return &it->second;
}

// Turns a kernel device back into its location: devices lie 0x1000 apart from the base, so base +
// 0x3000 is packed location 3. Values between two steps are refused, and the width check keeps the
// narrowing cast from folding a large number onto a real device.
bool EmuKopDriver::KnownKernelDevice(uint64_t kernel_device) {
    if (kernel_device < kKernelDeviceBase || (kernel_device - kKernelDeviceBase) % 0x1000 != 0) return false;
    uint64_t packed = (kernel_device - kKernelDeviceBase) / 0x1000;
    return packed <= 0xFFFFFFFFu && Host_.Component<EmuPciBus>().FindPacked(static_cast<uint32_t>(packed)) != nullptr;
}

// Opens the file anew for each message and adds to its end. If it cannot be opened the text is
// dropped silently, and the log request still succeeds.
void EmuKopDriver::AppendMessage(const std::string& text) {
    std::ofstream out(Host_.HostPath(kMessagesPath), std::ios::app);
    out << "jaqfreebsd: " << text;
    // Ends the line only when the text does not do so itself. The empty test comes first because
    // back() on an empty string is undefined.
    if (text.empty() || text.back() != '\n') out << "\n";
}

}  // namespace emu
