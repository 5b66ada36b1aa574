// The gigabit management-firmware tests (tamb_d_mng.cpp): the firmware interface, the OMV
// self-test and the OMV status the firmware reports.
#pragma once

#include <cstdint>

#include "vrex.h"

// The OMV status's states.
constexpr uint32_t VREX_TAMB_OMV_STATE_NOT_IMPLEMENTED = 0, VREX_TAMB_OMV_STATE_PASS = 1, VREX_TAMB_OMV_STATE_FAIL = 2;
// The OMV status's codes (another code is the self-test result itself).
enum VREX_TAMB_OMV_CODE : uint32_t {
    VREX_OMV_NONE = 0,
    VREX_OMV_ADAPTER_NOT_OMV = 1,
    VREX_OMV_WRONG_NVM_TYPE = 2,
    VREX_OMV_DISABLED = 3,
    VREX_OMV_FW_CLOCK_ERROR = 5,
    VREX_OMV_FW_RESET_LOOP = 6,
    VREX_OMV_LAN_CONNECTIVITY_ERROR = 8,
    VREX_OMV_PACKET_TYPE_FILTERS_ERROR = 9,
};

// The self-test result a good firmware reports.
constexpr uint32_t VREX_TAMB_OMV_GOOD_RESULT = 0x119;

uint32_t _VrexTambTestFirmwareInterface(VREX_ADAPTER_NODE* node);
uint32_t _VrexTambTestOmv(VREX_ADAPTER_NODE* node);
// The OMV test's steps once the adapter lists OMV: the part, the null command, the self-test.
uint32_t _VrexTambOmvSelfDiagnostic(VREX_ADAPTER_NODE* node);
uint32_t _VrexTambRunOmvSelfTest(VREX_ADAPTER_NODE* node, uint32_t* result);
uint32_t _VrexTambGetOmvStatus(VREX_ADAPTER_NODE* node, uint32_t* state, uint32_t* code, uint32_t* mode,
                               void* first, void* second);

// The thermal sensor's alarm walk (MAC ids 67 and 69): a simulated temperature moved through the
// three thresholds and back must assert and clear the state bits at the right temperatures.
uint32_t _VrexTambTestOverheatingAlarms(VREX_ADAPTER_NODE* node);

// The PHY's power-down through CTRL bit 24 (PHY type 8): the PHY goes silent, and answers again
// after a reset.
uint32_t _VrexTambTestPhyPowerDown(VREX_ADAPTER_NODE* node);
// The PHY's energy-detect sleep once the link partner has gone away (PHY type 8). With `prepare` the
// port must have link and goes into the test with energy-detect power-down off; without it (run once
// the partner is gone) the PHY must stay awake, then fall asleep once energy-detect power-down is on.
uint32_t _VrexTambTestLinkDisconnect(VREX_ADAPTER_NODE* node, uint8_t prepare, void* first, void* second, void* third,
                                     void* fourth);

// A word sent from the PF into VF 0's mailbox must read back from it.
uint32_t _VrexTambTestIovMailbox(VREX_ADAPTER_NODE* node, VREX_ADAPTER_NODE* vf_node, int32_t* stop, void* third,
                                 void* fourth, void* fifth);
