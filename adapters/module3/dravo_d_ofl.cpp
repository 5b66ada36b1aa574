// The 10G family's queue tests: DCB arbiters, multiple receive queues, NFS frame classification and
// the PF-to-VF mailbox (dravo_d_ofl.h).
#include "dravo_d_ofl.h"

#include <cstring>

#include "dravo_i.h"
#include "dravo_mbx.h"
#include "dravo_txrx.h"
#include "kop.h"
#include "kopdevice.h"
#include "kopgeneric.h"
#include "koprss.h"
#include "vrexengine_i.h"
#include "vrexfeature_i.h"
#include "vrexpacket.h"

namespace {

// Queue tests that send frames, receive them on the same adapter and fail when one does not arrive
// where its priority, address or hash should lead it. Each frame test sets up queues and the
// adapter, brings the link up through DravoOflLinkUp, allocates its buffers and hands over to a
// rounds helper. It then undoes its setup on a common path, whatever the helper returned. Frames
// go out one at a time, so a miss points to a single frame. The mailbox test stands apart: it
// passes one word between two family states and uses no frames or buffers.
constexpr uint32_t kDravoOflEntry = KOP_DEBUG_SDK_FUNCTION;
constexpr uint32_t kDravoOflProgress = KOP_DEBUG_DIAGNOSTIC;
constexpr uint32_t kDravoOflFailure = 0x900000;

constexpr uint64_t kDravoOflVlanFormat = 0xFFFFFFFFFF190001ULL;
constexpr uint64_t kDravoOflEthernetFormat = 0xFFFFFFFFFF030001ULL;
constexpr uint64_t kDravoOflNfsFormat = 0xFFFFFFFFFF280001ULL;
constexpr uint16_t kDravoOflPriorityBits = 0xE000;  // tag control bits 13-15
constexpr uint32_t kDravoOflPriorityShift = 13;
constexpr uint32_t kDravoOflDceRounds = 500;
constexpr uint32_t kDravoOflPoolFrames = 100;
// Serves both as the number of pools and as the distance between the queues of neighbouring
// traffic classes, so the two cannot be changed separately.
constexpr uint32_t kDravoOflOlvanPools = 8;
constexpr uint32_t kDravoOflMrqRounds = 256;
constexpr uint32_t kDravoOflRssOffload = 0x1000000;
constexpr uint32_t kDravoOflNfsFrames = 20000;
constexpr uint32_t kDravoOflWaitMs = 200;
constexpr uint32_t kDravoOflNfsControl = 0x05008;
// The field covers bits 8 and 9, and the test value sets bit 9 alone. The whole field is cleared
// before it is set, so a bit 8 left from before does not survive.
constexpr uint32_t kDravoOflNfsField = 0x300, kDravoOflNfsOn = 0x200;
constexpr uint32_t kDravoOflMailWord = 0xDEADBEEF;

// The two 16 KB buffers of a receiving test; false (nothing kept) when either is missing.
bool DravoOflBuffers(uint8_t** frame, uint8_t** receive) {
    *frame = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    *receive = static_cast<uint8_t*>(KOP_ALLOCATE(VREX_FRAME_BUFFER_SIZE));
    // With one buffer missing, the other is freed and both pointers become null. Callers can
    // therefore run DravoOflFreeBuffers on every path, which means KOP_FREE has to accept null.
    if (*frame != nullptr && *receive != nullptr) return true;
    KOP_FREE(*frame);
    KOP_FREE(*receive);
    *frame = *receive = nullptr;
    return false;
}

void DravoOflFreeBuffers(uint8_t* frame, uint8_t* receive) {
    KOP_FREE(frame);
    KOP_FREE(receive);
}

// The stack is allocated once and stays with the node, so later tests find it there; nothing in
// these tests frees it.
bool DravoOflHeaderStack(VREX_ADAPTER_NODE* node) {
    return node->HeaderStack != nullptr || _VrexAllocatePacketHeaderStack(node) == KOP_SUCCESS;
}

// The link and address steps every test takes once the adapter runs.
void DravoOflLinkUp(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                    int32_t* stop) {
    // The loopback mode is set before waiting for link, since changing it can drop the link, and
    // the addresses are set up last. Frames may be sent only after all three steps.
    _VrexFeatureLoopbackStep(node, link_settings);
    _VrexFeatureLinkWait(node, parameters, stop);
    _VrexFeatureAddressStep(node);
}

uint32_t DravoOflReceive(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t queue,
                         uint8_t* receive, int32_t* stop) {
    // The length goes in as the buffer's capacity, so the receive buffer must be at least
    // VREX_FRAME_BUFFER_SIZE bytes. The received length and flags are dropped; callers get the
    // status alone.
    uint32_t length = VREX_FRAME_BUFFER_SIZE;
    uint32_t flags = 0;
    return _VrexPollForAndReceivePacket(node, parameters, queue, receive, &length, stop, &flags);
}

// Builds a frame of one VLAN header with the priority to `destination` into `frame`; its length, 0
// when the header stack has no room.
uint32_t DravoOflVlanFrame(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, const uint8_t* destination,
                           uint32_t priority, uint8_t* frame) {
    // The node's header stack is shared, so it is emptied before use to keep headers of an earlier
    // frame out, and again after the build.
    _VrexClearPacketHeaderStack(node);
    VREX_PACKET_HEADER* vlan = _VrexAddPacketHeader(node, VREX_HEADER_VLAN);
    if (vlan == nullptr) return 0;
    // The header holds 12 bytes of MAC addresses and the 2-byte tag type before the tag control
    // word, hence offset 14. It is read first so that the bits below the priority are kept.
    const uint16_t control = VrexGetLe16(vlan->Header + 14);
    // The shift is done before the mask, so priority 5 becomes 0xA000 in bits 13-15, and a
    // priority above 7 loses its upper bits instead of spilling into the others.
    VrexPutLe16(vlan->Header + 14, static_cast<uint16_t>((control & ~kDravoOflPriorityBits) |
                                                         (priority << kDravoOflPriorityShift & kDravoOflPriorityBits)));
    // The destination is the first field of the header and overwrites whatever the stack put
    // there; it decides which pool receives the frame.
    std::memcpy(vlan->Header, destination, 6);
    const uint32_t length = _VrexBuildPacketFromHeaders(node, parameters, nullptr, 0, frame);
    _VrexClearPacketHeaderStack(node);
    return length;
}

// The transmit queue of a traffic class while the arbiters run.
uint32_t DravoOflClassTxQueue(uint32_t traffic_class) {
    // Lower classes own larger blocks of transmit queues. Classes 0 to 7 start at queues 0, 32,
    // 64, 80, 96, 104, 112 and 120: class 3 gives 32 + 48 = 80 and class 5 gives 64 + 40 = 104.
    if (traffic_class == 0) return 0;
    if (traffic_class == 1) return 32;
    if (traffic_class < 4) return 32 + 16 * traffic_class;
    return 64 + 8 * traffic_class;
}

// Each round sends one frame per class to the adapter's own address and expects it on that class's
// receive queue. The first miss ends the test, as does any other receive status but success, such
// as a cancelled wait.
uint32_t DravoOflDceRounds(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, int32_t* stop,
                           uint32_t classes, uint8_t* frame, uint8_t* receive) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    for (uint32_t round = 0; round < kDravoOflDceRounds; ++round) {
        for (uint32_t c = 0; c < classes; ++c) {
            const uint32_t length = DravoOflVlanFrame(node, parameters, node->MacAddress, c, frame);
            if (length == 0) return KOP_NOT_ENOUGH_SPACE;
            // The transmit queue is set through the handle and read back for the send, so the
            // frame leaves from the block of its own class.
            KopSetCurrentTxQueue(handle, DravoOflClassTxQueue(c));
            uint32_t options = 1;
            const uint32_t sent =
                _VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(handle), frame, length, &options);
            // A failed send is only logged. The receive that follows decides the result, because a
            // frame that never left cannot arrive.
            if (sent != KOP_SUCCESS) KopDebugPrint(kDravoOflFailure, "Unable to transmit error 0x%d.\n", sent);
            // Receive queues are spaced evenly, unlike the transmit queues: class 3 is sent from
            // queue 80 and expected on queue 48.
            const uint32_t queue = 16 * c;
            KopSetCurrentRxQueue(handle, queue);
            const uint32_t status = DravoOflReceive(node, parameters, queue, receive, stop);
            // Only a missing frame is turned into a validation failure; other codes go back to the
            // caller as they are.
            if (status == VREX_EXPECTED_PACKET_NOT_RECEIVED) {
                KopDebugPrint(kDravoOflFailure, "Packet was not received on expected queue in DCE arbiter test.\n");
                return VREX_PACKET_FAILED_VALIDATION;
            }
            if (status != KOP_SUCCESS) return status;
            KopDebugPrint(kDravoOflProgress, "Packet WAS received on expected queue in DCE arbiter test.\n");
        }
    }
    return KOP_SUCCESS;
}

// The destination address selects the pool and the tag priority the class, and 100 frames are sent
// for each pair. Only the queues of one pool are in use at a time, so each pool's resources are
// given up before the next pool's queues are selected.
uint32_t DravoOflPoolRounds(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, int32_t* stop,
                            uint32_t classes, uint8_t* frame, uint8_t* receive) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    for (uint32_t p = 0; p < kDravoOflOlvanPools; ++p) {
        uint8_t destination[6];
        // The index gives each pool its own address, so the frame's destination alone separates
        // the pools.
        _KopDeriveMacAddress(node->MacAddress, p, destination);
        for (uint32_t b = 0; b < classes; ++b) {
            for (uint32_t n = 0; n < kDravoOflPoolFrames; ++n) {
                const uint32_t length = DravoOflVlanFrame(node, parameters, destination, b, frame);
                if (length == 0) return KOP_NOT_ENOUGH_SPACE;
                _VrexSelectTestQueue(node, parameters, 1);
                _VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(handle), frame, length, nullptr);
                // The queues of one class lie side by side, one for each pool: pool 3 with class 2
                // is expected on queue 3 + 8 * 2 = 19.
                const uint32_t status = DravoOflReceive(node, parameters, p + kDravoOflOlvanPools * b, receive, stop);
                if (status == VREX_EXPECTED_PACKET_NOT_RECEIVED) {
                    KopDebugPrint(kDravoOflFailure,
                                  "Packet was not received on expected queue in DCE arbiter test.\n");
                    return VREX_PACKET_FAILED_VALIDATION;
                }
                if (status != KOP_SUCCESS) return status;
            }
        }
        // The next pool's queues take the place of this pool's.
        for (uint32_t i = 0; i < kDravoOflOlvanPools; ++i) {
            _KopDravoFreeReceiveResourcesPerQueue(handle, p + kDravoOflOlvanPools * i);
        }
        // After the last pool there is no next one to select. Going on would pick 7 + 1 = 8 and so
        // on, which are queues of pool 0 in the next class.
        if (p + 1 == kDravoOflOlvanPools) break;
        for (uint32_t i = 0; i < kDravoOflOlvanPools; ++i) {
            // These are the same eight class positions one pool further on: after pool 0 come
            // queues 1, 9, 17 up to 57.
            KopSetCurrentRxQueue(handle, p + kDravoOflOlvanPools * i + 1);
        }
    }
    return KOP_SUCCESS;
}

// One frame of the Zonq and RSS rounds: vector `row` of the RSS test table to `destination`, expected
// on `queue`. A miss looks once on the queue below.
uint32_t DravoOflMrqFrame(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, int32_t* stop, uint32_t row,
                          const uint8_t* destination, uint32_t queue, uint8_t* frame, uint8_t* receive) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // The builder takes the table as raw bytes and finds the vector by its row, so the frame's
    // hash is the one the caller used to work out the queue.
    const auto* vectors = reinterpret_cast<const uint8_t*>(Global_KopRssTestTable.data());
    const uint32_t length = _VrexBuildMultiQueuePacket(node, parameters, vectors, row, destination, frame);
    _VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(handle), frame, length, nullptr);
    if (DravoOflReceive(node, parameters, queue, receive, stop) == KOP_SUCCESS) return KOP_SUCCESS;
    KopDebugPrint(kDravoOflFailure, "Packet was not received or bad packet on expected queue in Zonq test.\n");
    // The second look only adds a line to the log; the frame has already failed. Queue 0 has no
    // queue below it, and the test keeps queue - 1 from wrapping to a huge number.
    if (queue > 0) {
        uint32_t size = VREX_FRAME_BUFFER_SIZE;
        uint32_t flags = 0;
        // With a wait of 0 only a frame that is already there is found, so the failure is not
        // delayed further.
        if (_VrexWaitForRxResources(node, queue - 1, 0) != 0 &&
            KopReceiveDataOnQueue(handle, queue - 1, receive, &size, &flags) == KOP_SUCCESS) {
            KopDebugPrint(kDravoOflFailure, "Packet erroneously received in queue %d in MRQ test\n",
                          static_cast<int>(queue - 1));
        }
    }
    return VREX_PACKET_FAILED_VALIDATION;
}

uint32_t DravoOflMrqRounds(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, int32_t* stop,
                           uint32_t addresses, uint32_t pools, uint32_t queue_step, uint8_t* frame,
                           uint8_t* receive) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    for (uint32_t i = 0; i < kDravoOflMrqRounds; ++i) {
        // The rounds cycle through the addresses, so with 128 of them each is used twice in 256
        // rounds. Having more addresses than rounds would leave the last ones untried.
        const uint32_t pool = i % addresses;
        uint8_t destination[6];
        _KopDeriveMacAddress(node->MacAddress, pool, destination);
        for (uint32_t row = 0; row < 2; ++row) {
            // The pool gives the first queue and the redirection table the queue within it.
            // Addresses beyond the pool count wrap: with 64 pools and a step of 2, address 70
            // belongs to pool 6 and its queues start at 12.
            const uint32_t queue =
                (pool % pools) * queue_step + KopGetQueueFromRDTable(handle, Global_KopRssTestTable[row].Hash);
            const uint32_t status = DravoOflMrqFrame(node, parameters, stop, row, destination, queue, frame, receive);
            if (status != KOP_SUCCESS) return status;
        }
    }
    KopDebugPrint(kDravoOflProgress, "Mutiple receive queue test passed. - All queues tested using Zonq and RSS\n");
    return KOP_SUCCESS;
}

// One pass of the NFS test: every frame must arrive with the NFS bit as `nfs` says.
uint32_t DravoOflNfsPass(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, bool nfs, uint8_t* frame,
                         uint8_t* receive) {
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // This overwrites the caller's format, so the caller of the pass saves and restores it.
    parameters->PacketFormat = nfs ? kDravoOflNfsFormat : kDravoOflEthernetFormat;
    const uint32_t queue = KopGetCurrentRxQueue(handle);
    for (uint32_t n = 0; n < kDravoOflNfsFrames; ++n) {
        const uint32_t length = _VrexBuildTestPacket(node, parameters, node->MacAddress, 0, nullptr, frame);
        _VrexSendOnePacket(node, parameters, KopGetCurrentTxQueue(handle), frame, length, nullptr);
        bool found = false;
        uint8_t descriptor[dravoofl::kDescriptorBytes] = {};
        // The wait of 200 ms is made once per frame sent. If the queue then holds only frames that
        // are not the test's, they are drained and the pass fails without waiting again.
        if (_VrexWaitForRxResources(node, queue, kDravoOflWaitMs) != 0) {
            for (;;) {
                uint32_t size = VREX_FRAME_BUFFER_SIZE;
                uint32_t flags = 0;
                // The descriptor is overwritten with each frame read, so when the loop stops on a
                // match it belongs to the matching frame and not to a stray one before it.
                if (KopReceiveDataAndDescriptorOnQueue(handle, queue, receive, &size, &flags, descriptor) !=
                    KOP_SUCCESS) {
                    break;
                }
                if (_VrexIsPacketForAdapter(node, receive, parameters, queue)) {
                    found = true;
                    break;
                }
            }
        }
        if (!found) {
            KopDebugPrint(kDravoOflFailure, "No packet received in NFS test.\n");
            return VREX_PACKET_FAILED_VALIDATION;
        }
        // One comparison serves both passes: the bit must be set for NFS frames and clear for
        // plain ones, so hardware that marks every frame fails the second pass.
        if (dravoofl::NfsBit(descriptor) != nfs) {
            KopDebugPrint(kDravoOflFailure, nfs ? "NFS packet did not set NFS packet type bit correctly.\n"
                                                : "Non-NFS packet set NFS packet type bit incorrectly.\n");
            return VREX_PACKET_FAILED_VALIDATION;
        }
        KopDebugPrint(kDravoOflProgress,
                      "NFS Bit was set correctly, or NFS Bit was not on during negative test case.\n");
    }
    return KOP_SUCCESS;
}

// The status is dropped, so the caller works with the value alone.
uint32_t DravoOflRead(KOP_ADAPTER_HANDLE handle, uint32_t reg) {
    uint32_t value = 0;
    KopReadMacRegister32(handle, reg, &value);
    return value;
}

}  // namespace

uint32_t _VrexNeritTestDceArbiters(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                   KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    KopDebugPrint(kDravoOflEntry, "Entering %s\n", __func__);
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // The adapter is started before the arbiters are configured, so the failure path below has to
    // stop it too.
    _VrexStartAdapterForTest(node, parameters, link_settings, 1);
    parameters->PacketFormat = kDravoOflVlanFormat;
    parameters->ConfirmEveryTransmit = 1;
    uint32_t classes = 0;
    // The call also reports how many traffic classes are active, and that number bounds the
    // classes in each round.
    uint32_t result = KopSetHwDcbArbiterConfiguration(handle, 1, &classes);
    if (result != KOP_SUCCESS) {
        // The arbiters are switched off even though setting them up failed, so that a partial
        // setup does not stay behind.
        KopSetHwDcbArbiterConfiguration(handle, 0, &classes);
        _VrexFeatureUnits(node, 0);
        KopStopAdapter(handle);
        return result;
    }
    KopDebugPrint(kDravoOflProgress, "Running DCE Arbiter test\n");
    DravoOflLinkUp(node, parameters, link_settings, stop);
    uint8_t* frame = nullptr;
    uint8_t* receive = nullptr;
    // The header stack is only asked for once both buffers exist. If it is the one that fails, the
    // buffers are released below as usual.
    if (!DravoOflBuffers(&frame, &receive) || !DravoOflHeaderStack(node)) {
        result = KOP_NOT_ENOUGH_SPACE;
    } else {
        result = DravoOflDceRounds(node, parameters, stop, classes, frame, receive);
    }
    DravoOflFreeBuffers(frame, receive);
    // Units and adapter are stopped before the arbiter setup is taken away, so the queue layout
    // does not change under running traffic.
    _VrexFeatureUnits(node, 0);
    KopStopAdapter(handle);
    KopSetHwDcbArbiterConfiguration(handle, 0, &classes);
    return result;
}

uint32_t _VrexDravoTestMultipleRxQueues(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                        KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    KopDebugPrint(kDravoOflEntry, "Entering %s\n", __func__);
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    // The reset is left out when the caller asks to keep the adapter's state; it has to come
    // before the arbiter and pool setup, which it could otherwise undo.
    if (!parameters->DontResetAdapter) KopResetAdapter(handle);
    parameters->PacketFormat = kDravoOflVlanFormat;
    parameters->TxQueueNumber = VREX_NO_LIMIT;
    uint32_t classes = 0;
    uint32_t result = KopSetHwDcbArbiterConfiguration(handle, 1, &classes);
    // The pools are added on top of the arbiter setup and only if that succeeded. Both must be in
    // place before the adapter starts.
    if (result == KOP_SUCCESS) result = _VrexConfigureZonqQueues(node, nullptr, kDravoOflOlvanPools, 1);
    uint8_t* frame = nullptr;
    uint8_t* receive = nullptr;
    if (result == KOP_SUCCESS) {
        KopDebugPrint(kDravoOflProgress, "Running Multiple RX queue test\n");
        KopStartAdapter(handle);
        DravoOflLinkUp(node, parameters, link_settings, stop);
        _VrexFeatureUnits(node, 1);
        if (!DravoOflBuffers(&frame, &receive) || !DravoOflHeaderStack(node)) {
            result = KOP_NOT_ENOUGH_SPACE;
        } else {
            result = DravoOflPoolRounds(node, parameters, stop, classes, frame, receive);
        }
        _VrexFeatureUnits(node, 0);
    }
    DravoOflFreeBuffers(frame, receive);
    // This cleanup also runs when the setup failed and the adapter was never started here. The
    // buffer pointers are then still null.
    KopStopAdapter(handle);
    KopSetHwDcbArbiterConfiguration(handle, 0, &classes);
    // The pools are released with the same count they were configured with, after the arbiters
    // have been switched off.
    _VrexConfigureZonqQueues(node, nullptr, kDravoOflOlvanPools, 0);
    return result;
}

uint32_t _VrexNeritTestMultipleRxQueues(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                        KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    KopDebugPrint(kDravoOflEntry, "Entering %s\n", __func__);
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    parameters->EnableOffloads = static_cast<int32_t>(kDravoOflRssOffload);
    const KOP_MULTIPLE_RX_QUEUE_CONFIGURATION setting{1, 2, 0};
    KopSetMultipleRxQueueConfiguration(handle, &setting);
    if (!parameters->DontResetAdapter) KopResetAdapter(handle);
    // One frame destination is used per receive-address entry, so this count sets how many
    // addresses the rounds cycle through.
    const uint32_t addresses = KopGetNumberOfRarEntries(handle);
    uint32_t pools = 0;
    uint32_t queues_per_pool = 0;
    uint8_t per_pool = 0;
    KopGetNoOfZonqPoolsSupported(handle, &pools, &queues_per_pool, &per_pool);
    // Besides being useless for the test, a count of 0 would make the remainder operations here
    // and in DravoOflMrqRounds divide by zero.
    if (addresses == 0) {
        _VrexConfigureZonqQueues(node, nullptr, 0, 0);
        return VREX_INITIALIZATION_TRANSMIT_RECEIVE_UNITS_FAILED;
    }
    // An adapter that reports no pools is treated as having one, which keeps the remainder by the
    // pool count valid and maps every address to pool 0.
    if (pools == 0) pools = 1;
    // The index wraps in the same way as in the rounds, by addresses and then by pools. With at
    // least as many addresses as pools and two queues each, pool 3 selects queue 3 * 2 + 1 = 7.
    for (uint32_t i = 0; i < pools; ++i) KopSetCurrentRxQueue(handle, (i % addresses % pools) * queues_per_pool + 1);
    uint32_t result = _VrexConfigureZonqQueues(node, nullptr, addresses, 1);
    parameters->PacketFormat = kDravoOflEthernetFormat;
    uint8_t* frame = nullptr;
    uint8_t* receive = nullptr;
    if (result == KOP_SUCCESS) {
        KopDebugPrint(kDravoOflProgress, "Running Multiple RX queue support test using Zonq and RSS\n");
        KopStartAdapter(handle);
        // The offload mode is set on the started adapter, before the link steps and before the
        // units are switched on for traffic.
        KopSetOffloadMode(handle, kDravoOflRssOffload);
        DravoOflLinkUp(node, parameters, link_settings, stop);
        _VrexFeatureUnits(node, 1);
        if (!DravoOflBuffers(&frame, &receive) || !DravoOflHeaderStack(node)) {
            result = KOP_NOT_ENOUGH_SPACE;
        } else {
            // When the last value reported by the pool query is 0, neighbouring pools are taken to
            // be one queue apart, whatever the queues per pool say.
            result = DravoOflMrqRounds(node, parameters, stop, addresses, pools,
                                       per_pool != 0 ? queues_per_pool : 1, frame, receive);
        }
        _VrexFeatureUnits(node, 0);
        KopStopAdapter(handle);
    }
    DravoOflFreeBuffers(frame, receive);
    // The pool setup is cleared on success and on failure alike, after the adapter has been
    // stopped if it was started.
    _VrexConfigureZonqQueues(node, nullptr, 0, 0);
    return result;
}

uint32_t _VrexDravoTestNfsPacketIdentification(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                               KOP_LINK_SETTINGS* link_settings, int32_t* stop) {
    KopDebugPrint(kDravoOflEntry, "Entering %s\n", __func__);
    if (node == nullptr || parameters == nullptr) return KOP_INVALID_PARAMETER;
    KOP_ADAPTER_HANDLE handle = node->Handle;
    if (!parameters->DontResetAdapter) KopResetAdapter(handle);
    // The descriptor type is chosen before the adapter starts, because the result is read from the
    // receive descriptor in the layout this selects.
    KopSetRxDescriptorType(handle, 1);
    KopStartAdapter(handle);
    DravoOflLinkUp(node, parameters, link_settings, stop);
    // The NFS classification field is put back as it was when the test ends.
    const uint32_t saved = DravoOflRead(handle, kDravoOflNfsControl);
    // The rest of the register is kept: a saved value of 0x103 becomes 0x003 with the field
    // cleared and 0x203 once it is set.
    KopWriteMacRegister32(handle, kDravoOflNfsControl, (saved & ~kDravoOflNfsField) | kDravoOflNfsOn);
    _VrexFeatureUnits(node, 1);
    KopDebugPrint(kDravoOflProgress, "Starting NFS packet type identification test.\n");
    uint8_t* frame = nullptr;
    uint8_t* receive = nullptr;
    const uint64_t format = parameters->PacketFormat;
    uint32_t result = KOP_SUCCESS;
    if (!DravoOflBuffers(&frame, &receive)) {
        result = KOP_NOT_ENOUGH_SPACE;
    } else {
        result = DravoOflNfsPass(node, parameters, true, frame, receive);
        // The plain frames run only after the NFS frames have passed, so a successful test sends
        // 40,000 frames. The stop flag is not handed to the passes.
        if (result == KOP_SUCCESS) result = DravoOflNfsPass(node, parameters, false, frame, receive);
    }
    parameters->PacketFormat = format;
    DravoOflFreeBuffers(frame, receive);
    _VrexFeatureUnits(node, 0);
    // The saved value goes back after the units are off, so no frame is classified with the field
    // half changed, and before the adapter stops.
    KopWriteMacRegister32(handle, kDravoOflNfsControl, saved);
    KopStopAdapter(handle);
    return result;
}

uint32_t _VrexDravoTestIovMailbox(VREX_ADAPTER_NODE* node, VREX_ADAPTER_NODE* vf_node) {
    KopDebugPrint(kDravoOflEntry, "Entering %s\n", __func__);
    if (node == nullptr) return KOP_INVALID_PARAMETER;
    KopDravoFamilyState* pf = _KopDravoGetValidFamilyState(node->Handle);
    // Without a separate VF node the same node both sends and reads, so a missing second adapter
    // is no error by itself.
    VREX_ADAPTER_NODE* reader = vf_node != nullptr ? vf_node : node;
    KopDravoFamilyState* vf = _KopDravoGetValidFamilyState(reader->Handle);
    uint32_t word = kDravoOflMailWord;
    KopDebugPrint(kDravoOflProgress, " Sending message 0xDEADBEEF from PF to VF0\n");
    // The status of the mailbox calls is not checked; the word that arrives decides the result.
    if (pf != nullptr) dravo_write_mbx(&pf->hw, &word, 1, 0);
    KopDebugPrint(kDravoOflProgress, " Receiving message on VF\n");
    // The word is cleared between sending and reading. Otherwise a read that stored nothing would
    // leave 0xDEADBEEF in place and look like a delivered message.
    word = 0;
    if (vf != nullptr) dravo_read_mbx(&vf->hw, &word, 1, 0);
    // The sender is checked again because without it nothing was written, and a matching word
    // could only be left from an earlier message. Without a reader the word stays 0 and fails.
    if (pf != nullptr && word == kDravoOflMailWord) {
        KopDebugPrint(kDravoOflProgress, " Mail sent successfully\n");
        return KOP_SUCCESS;
    }
    KopDebugPrint(kDravoOflFailure, " Message was not correct. Received nothing or 0x%08x instead of 0xDEADBEEF\n",
                  word);
    return VREX_EXPECTED_PACKET_NOT_RECEIVED;
}
