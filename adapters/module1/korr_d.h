// The fast-Ethernet family's diagnostics test table (korr_d.cpp), its cable tests (korr_d.cpp) and
// the IPsec offload self-test the family offers beside the table (korr_d_ipsec.cpp). The filler is
// _VrexKorrInitAdapterFunctions (declared in vrex.h).
#pragma once

#include <array>
#include <cstdint>

#include "vrex.h"

// Bytes of the node's hardware-statistics buffer: the family statistics block.
constexpr uint32_t VREX_KORR_HW_STATS_SIZE = 184;

// The cable quality record every GetCableQuality slot fills.
struct VREX_KORR_CABLE_QUALITY {
    uint32_t OverallStatus;
    uint32_t ShortestDistance;  // metres
    uint32_t FaultyPairs;
    struct {
        uint32_t Status;  // 0 no fault, 1 short, 2 open, 3 failed, 4 mismatch
        uint32_t Distance;
    } Pairs[4];
};
static_assert(sizeof(VREX_KORR_CABLE_QUALITY) == 44);

// The packet counts of the external loopback test.
struct VREX_KORR_EXTERNAL_COUNTS {
    uint32_t At10Mbps;
    uint32_t At100Mbps;
};

uint32_t _VrexKorrLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, KOP_LINK_SETTINGS* link_settings,
                           uint16_t data_length, uint8_t* data, int32_t* stop);
uint32_t _VrexKorrTestPhyLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* link_settings, uint16_t data_length, uint8_t* data, int32_t* stop);
uint32_t _VrexKorrTestMacLoopback(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters,
                                  KOP_LINK_SETTINGS* link_settings, uint16_t data_length, uint8_t* data, int32_t* stop);
uint32_t _VrexKorrPreconfiguredLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, int32_t* stop);
uint32_t _VrexKorrPreconfiguredExtendedLoopbackTest(VREX_ADAPTER_NODE* node, uint8_t phy, int32_t* stop, void* first,
                                                    void* second, void* third);
uint32_t _VrexKorrExternalLoopbackTest(VREX_ADAPTER_NODE* node, void* counts, uint64_t text, int32_t* stop);
uint32_t _VrexKorrTestAdapterRegisters(VREX_ADAPTER_NODE* node, uint32_t* last_register, int32_t* stop);
uint32_t _VrexKorrTestAdapterInterrupt(VREX_ADAPTER_NODE* node);
uint32_t _VrexKorrTestEeprom(VREX_ADAPTER_NODE* node);
uint32_t _VrexKorrTestForModem(VREX_ADAPTER_NODE* node, int32_t* stop);
bool _VrexKorrIsDesSupported(VREX_ADAPTER_NODE* node, uint32_t kind);
uint32_t _VrexKorrAllocateHwStats(VREX_ADAPTER_NODE* node);
uint32_t _VrexKorrUpdateTxStats(VREX_ADAPTER_NODE* node, VREX_TXRX_PARAMETERS* parameters, uint32_t count,
                                uint32_t queue);
uint32_t _VrexKorrGetDefaultLinkSettings(VREX_ADAPTER_NODE* node, KOP_LINK_SETTINGS* link_settings);
uint32_t _VrexKorrGetIeeeStats(VREX_ADAPTER_NODE* node, uint64_t* statistics);
uint32_t _VrexKorrAdapterSpecificInit(VREX_ADAPTER_NODE* node, uint32_t init_flags);
uint32_t _VrexKorrGetTotalBytesTransmitted(VREX_ADAPTER_NODE* node, uint64_t* bytes);
uint32_t _VrexKorrGetTotalBytesReceived(VREX_ADAPTER_NODE* node, uint64_t* bytes);
uint32_t _VrexKorrGetSupportedTests(VREX_ADAPTER_NODE* node, uint32_t* count, uint32_t* ids);
// The PHY kind AdapterSpecificInit works out: 3 fibre, 1 kind A, 2 any other.
uint32_t _VrexKorrPhyKind(VREX_ADAPTER_NODE* node);

// Cable tests of the fast-Ethernet PHY (registers 28 and 29).
uint32_t _VrexFEGetCableQuality(VREX_ADAPTER_NODE* node, uint32_t* cable_status, void* quality);
uint32_t _VrexFETdrTest(VREX_ADAPTER_NODE* node, char* text, int32_t* stop);

// ---- IPsec offload self-test (korr_d_ipsec.cpp) ----

// A vector set and its length: a caller's set is read only within Length bytes.
struct VREX_KORR_IPSEC_VECTORS {
    const uint8_t* Data;
    uint32_t Length;
};

// One test of a vector set as parsed.
struct VREX_KORR_IPSEC_TEST {
    char Description[256];  // NUL-terminated copy
    uint16_t DescriptionLength;
    uint16_t Type;          // 0 and 1 encryption, 2 and 3 authentication
    uint16_t PacketLength;  // 1-128
    uint8_t Packet[128];
    uint16_t EncryptedOffset;  // types 0 and 1
    uint16_t KeyingLength;     // 1-32
    uint8_t Keying[32];
    uint16_t SecurityLength;  // 1-106
    uint8_t Security[106];
};

// Reads the set's header; false when the set is shorter than it.
bool _VrexKorrIpsecHeader(const VREX_KORR_IPSEC_VECTORS& set, uint16_t* adapter_type, uint16_t* tests);
// Parses the test at *offset and moves *offset past it; false (nothing read past the set) when a
// length is out of range or the record runs past the set.
bool _VrexKorrIpsecParseTest(const VREX_KORR_IPSEC_VECTORS& set, uint32_t* offset, VREX_KORR_IPSEC_TEST* test);

extern const std::array<uint8_t, 1021> DorvinIPSecData;
extern const std::array<uint8_t, 1217> LorrowIPSecData;
extern const uint8_t Global_TestIpsecConfigData[32];

// The IPsec command block's layout in device memory as this family queues it (the model reads the
// same): the keying bytes at 0, the packet at 32, the data pointer at 160, then the packet length,
// the test type and the encrypted offset; the command block's operation 7 carries the addresses
// of the IPsec block, the security record (byte 0 bit 0: outbound) and the result block (status
// byte at 0, signature words from 4, output data from 32).
constexpr uint32_t VREX_KORR_IPCB_BYTES = 184, VREX_KORR_IPSEC_SECURITY_BYTES = 108, VREX_KORR_IPSEC_RESULT_BYTES = 168;

uint32_t _VrexKorrTestIpSecurity(VREX_ADAPTER_NODE* node, void* vectors, int32_t* stop);
// 20 no security features, 22 features of a kind other than 3, 21 otherwise.
uint32_t _VrexKorrIpSecCapability(VREX_ADAPTER_NODE* node);
