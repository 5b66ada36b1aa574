#include "brak_d_iwarp.h"

#include <initializer_list>
#include <vector>

#include "brak_iwarp.h"
#include "kop.h"
#include "kopmemory.h"
#include "vrexpacket.h"

namespace {

constexpr uint32_t kBrakPeTestLog = 0x2000200;

// A failed step after the bring-up: the engine is released so that nothing stays behind.
uint32_t BrakPeTestFail(KOP_ADAPTER_HANDLE handle, const char* message) {
    KopDebugPrint(kBrakPeTestLog, "%s", message);
    if (_KopBrakReleaseProtocolEngine(handle) != KOP_SUCCESS) KopDebugPrint(kBrakPeTestLog, "Failed to free PE\n");
    return VREX_KOP_COULD_NOT_INITIALIZE_ADAPTER;
}

}  // namespace

uint32_t _VrexBrakPreconfiguredPeBasicTest(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (node == nullptr || node->Handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    if (_KopBrakInitializeProtocolEngine(handle, 0, true) != KOP_SUCCESS) {
        KopDebugPrint(kBrakPeTestLog, "Failed to initialize PE: Protocol Engine is disabled\n");
        return VREX_KOP_COULD_NOT_INITIALIZE_ADAPTER;
    }
    if (KopReadAdapterMacAddress(handle, node->MacAddress) != KOP_SUCCESS)
        return BrakPeTestFail(handle, "Failed to read MAC address\n");
    if (_KopBrakManagePeArpTable(handle, node->MacAddress, 0) != KOP_SUCCESS)
        return BrakPeTestFail(handle, "Failed to initialize PE: Protocol Engine is disabled\n");
    if (_KopBrakManagePeArpTable(handle, nullptr, 0) != KOP_SUCCESS)
        return BrakPeTestFail(handle, "Manage ARP Table failed to remove entry\n");
    if (_KopBrakReleaseProtocolEngine(handle) != KOP_SUCCESS) {
        KopDebugPrint(kBrakPeTestLog, "Failed to free PE\n");
        return VREX_KOP_COULD_NOT_INITIALIZE_ADAPTER;
    }
    return KOP_SUCCESS;
}

namespace {

constexpr uint32_t kBrakIwBuffers = 5;
constexpr uint32_t kBrakIwBufferBytes = 1024;
constexpr uint16_t kBrakIwRandomPattern = 1;  // a random walk: each buffer differs from the others

// One queue's configuration: the adapter's MAC, its ARP index, addresses and ports, QP and CQ ids.
KopBrakPeQueueConfig BrakIwQueueConfig(const uint8_t* mac, uint32_t id, uint32_t local, uint32_t remote,
                                       uint16_t local_port, uint16_t remote_port) {
    KopBrakPeQueueConfig config{};
    config.Mac = mac;
    config.ArpIndex = id;
    config.LocalIpv4 = local;
    config.RemoteIpv4 = remote;
    config.LocalPort = local_port;
    config.RemotePort = remote_port;
    config.PdId = 0;
    config.QpId = id;
    config.CqId = id;
    return config;
}

// Reads `count` completions of one queue: each must be a successful one of that queue's QP, for
// the work requests 0.. in order, with `bytes` moved.
bool BrakIwReadCompletions(KopBrakPeQueueResources& queue, uint32_t count, uint32_t bytes) {
    for (uint32_t k = 0; k < count; ++k) {
        brakiw_cq_poll_info completion{};
        if (_KopBrakGetWorkQueueCompletion(&queue, &completion) != KOP_SUCCESS) return false;
        if (completion.qp_handle != &queue.Qp.qp_uk || completion.wr_id != k || completion.error != 0 ||
            completion.comp_status != 0 || completion.bytes_xfered != bytes)
            return false;
    }
    return true;
}

// The traffic of the test on two built queues: receives posted on queue 2, sends on queue 1, then
// the completions of both and the data compared. Returns the failure message, or null.
const char* BrakIwMoveBuffers(KOP_ADAPTER_HANDLE handle, VREX_ADAPTER_NODE* node, KopBrakPeQueueResources& q1,
                              KopBrakPeQueueResources& q2, KopBrakPeSteeringTag* sends,
                              KopBrakPeSteeringTag* receives) {
    std::vector<std::vector<uint8_t>> data(kBrakIwBuffers, std::vector<uint8_t>(kBrakIwBufferBytes));
    // Each queue's regions live in that queue's own protection domain, every one with its own index.
    for (uint32_t k = 0; k < kBrakIwBuffers; ++k) {
        if (_KopBrakRegisterPeSteeringTag(handle, &q1.Pd, 1 + k, kBrakIwBufferBytes, 0, &sends[k]) != KOP_SUCCESS)
            return "Failed to allocate STag resources for queue #1\n";
        _VrexFillPacketPayload(node, kBrakIwRandomPattern, data[k].data(), kBrakIwBufferBytes, nullptr, 0);
        KopUtoKMemcpy(sends[k].BufferVa, data[k].data(), kBrakIwBufferBytes);
    }
    for (uint32_t k = 0; k < kBrakIwBuffers; ++k) {
        if (_KopBrakRegisterPeSteeringTag(handle, &q2.Pd, 1 + kBrakIwBuffers + k, kBrakIwBufferBytes, 0,
                                          &receives[k]) != KOP_SUCCESS)
            return "Failed to allocate STag resources for queue #2\n";
    }
    for (uint32_t k = 0; k < kBrakIwBuffers; ++k) {
        if (_KopBrakPostWorkRequestToIwarpReceiveQueue(&receives[k], &q2, k) != KOP_SUCCESS)
            return "Failed to post a receive on queue #2\n";
    }
    for (uint32_t k = 0; k < kBrakIwBuffers; ++k) {
        if (_KopBrakPostWorkRequestToIwarpSendQueue(&sends[k], &q1, k) != KOP_SUCCESS)
            return "Failed to post a send on queue #1\n";
    }
    if (!BrakIwReadCompletions(q1, kBrakIwBuffers, kBrakIwBufferBytes))
        return "Failed to read the send completions of queue #1\n";
    if (!BrakIwReadCompletions(q2, kBrakIwBuffers, kBrakIwBufferBytes))
        return "Failed to read the receive completions of queue #2\n";
    std::vector<uint8_t> got(kBrakIwBufferBytes);
    for (uint32_t k = 0; k < kBrakIwBuffers; ++k) {
        KopKtoUMemcpy(got.data(), receives[k].BufferVa, kBrakIwBufferBytes);
        if (got != data[k]) return "Received data differs from the data sent\n";
    }
    return nullptr;
}

}  // namespace

uint32_t _VrexBrakPreconfiguredIwarpLoopbackTest(VREX_ADAPTER_NODE* node) {
    KopDebugPrint(KOP_DEBUG_SDK_FUNCTION, "Entering %s\n", __func__);
    if (node == nullptr || node->Handle == nullptr) return KOP_ADAPTER_HANDLE_INVALID;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    uint8_t mac[6] = {};
    if (KopReadAdapterMacAddress(handle, mac) != KOP_SUCCESS) {
        KopDebugPrint(kBrakPeTestLog, "Failed to read MAC address\n");
        return VREX_KOP_COULD_NOT_INITIALIZE_ADAPTER;
    }
    if (_KopBrakInitializeProtocolEngine(handle, 0, true) != KOP_SUCCESS) {
        KopDebugPrint(kBrakPeTestLog, "Failed to initialize PE: Protocol Engine is disabled\n");
        return VREX_KOP_COULD_NOT_INITIALIZE_ADAPTER;
    }
    // 192.168.1.1 and 192.168.1.2; each queue has its own local port, as the engine's port table
    // holds one entry per port and removing the first queue's entry must not take the other's.
    const KopBrakPeQueueConfig c1 = BrakIwQueueConfig(mac, 1, 0xC0A80101, 0xC0A80102, 1234, 1235);
    const KopBrakPeQueueConfig c2 = BrakIwQueueConfig(mac, 2, 0xC0A80102, 0xC0A80101, 1235, 1234);
    KopBrakPeQueueResources q1{}, q2{};
    KopBrakPeSteeringTag sends[kBrakIwBuffers] = {}, receives[kBrakIwBuffers] = {};
    const char* failure = nullptr;
    bool q2_built = false;  // queue 2's build was started: what it created is freed
    if (_KopBrakInitializeIwarpResources(handle, &c1, &q1) != KOP_SUCCESS) {
        failure = "Failed to allocate iWARP resources for queue #1\n";
    } else {
        q2_built = true;
        if (_KopBrakInitializeIwarpResources(handle, &c2, &q2) != KOP_SUCCESS)
            failure = "Failed to allocate iWARP resources for queue #2\n";
        else
            failure = BrakIwMoveBuffers(handle, node, q1, q2, sends, receives);
    }
    uint32_t status = KOP_SUCCESS;
    if (failure != nullptr) {
        KopDebugPrint(kBrakPeTestLog, "%s", failure);
        status = VREX_KOP_COULD_NOT_INITIALIZE_ADAPTER;
    }

    // Release everything built, whatever failed: the regions, queue 2, queue 1, the engine.
    for (KopBrakPeSteeringTag* stags : {receives, sends}) {
        for (uint32_t k = 0; k < kBrakIwBuffers; ++k) {
            if (stags[k].BufferVa != nullptr && _KopBrakFreePeSteeringTag(handle, &stags[k]) != KOP_SUCCESS)
                status = VREX_KOP_COULD_NOT_INITIALIZE_ADAPTER;
        }
    }
    if (q2_built && _KopBrakFreeIwarpResources(handle, &q2) != KOP_SUCCESS) {
        KopDebugPrint(kBrakPeTestLog, "Failed to free iWARP resources for queue #2\n");
        status = VREX_KOP_COULD_NOT_INITIALIZE_ADAPTER;
    }
    if (_KopBrakFreeIwarpResources(handle, &q1) != KOP_SUCCESS) {
        KopDebugPrint(kBrakPeTestLog, "Failed to free iWARP resources for queue #1\n");
        status = VREX_KOP_COULD_NOT_INITIALIZE_ADAPTER;
    }
    // An engine that cannot be released fails the test, as in the basic test: reported as a pass,
    // the broken engine would go unseen.
    if (_KopBrakReleaseProtocolEngine(handle) != KOP_SUCCESS) {
        KopDebugPrint(kBrakPeTestLog, "Failed to free PE\n");
        status = VREX_KOP_COULD_NOT_INITIALIZE_ADAPTER;
    }
    return status;
}
