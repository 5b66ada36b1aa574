// The 40G RDMA engine's shared-code status values and record tags. Every engine function answers
// 0 or one of these small negative numbers; the 40G module turns them into status words at its
// boundary. Every engine record begins with its tag, checked before a pointer read back from the
// hardware or handed in by a caller is trusted (in memory each tag begins with the bytes 0x47 0x53).
#pragma once

#include <cstdint>

constexpr int32_t BRAKIW_SUCCESS = 0;
constexpr int32_t BRAKIW_ERR_PARAM = -5;  // bad parameter or memory-hook failure
constexpr int32_t BRAKIW_ERR_NO_MEMORY = -9;
constexpr int32_t BRAKIW_ERR_BAD_PTR = -10;  // bad pointer or record tag
constexpr int32_t BRAKIW_ERR_INVALID_QP_ID = -12;
constexpr int32_t BRAKIW_ERR_INVALID_CQ_ID = -13;
constexpr int32_t BRAKIW_ERR_INVALID_CEQ_ID = -14;
constexpr int32_t BRAKIW_ERR_INVALID_SIZE = -16;
constexpr int32_t BRAKIW_ERR_INVALID_ARP_INDEX = -17;
constexpr int32_t BRAKIW_ERR_TOTAL_LENGTH = -19;        // total fragment length too large
constexpr int32_t BRAKIW_ERR_QP_FULL = -20;             // QP queue full or no slot
constexpr int32_t BRAKIW_ERR_INVALID_FRAG_COUNT = -21;  // fragment count or size code
constexpr int32_t BRAKIW_ERR_QUEUE_EMPTY = -22;
constexpr int32_t BRAKIW_ERR_INVALID_PUSH_PAGE = -25;
constexpr int32_t BRAKIW_ERR_INLINE_TOO_LONG = -26;
constexpr int32_t BRAKIW_ERR_TIMEOUT = -27;
constexpr int32_t BRAKIW_ERR_CQP_COMPL = -29;  // control-QP error
constexpr int32_t BRAKIW_ERR_INVALID_PM_VF_INDEX = -30;
constexpr int32_t BRAKIW_ERR_INVALID_HMC_FCN_ID = -31;
constexpr int32_t BRAKIW_ERR_BP_NOT_VALID = -32;  // backing page not valid
constexpr int32_t BRAKIW_ERR_NO_PBLE_CHUNK = -33;
constexpr int32_t BRAKIW_ERR_INDEX_RANGE = -34;
constexpr int32_t BRAKIW_ERR_INVALID_SD_INDEX = -35;
constexpr int32_t BRAKIW_ERR_INVALID_PD_INDEX = -36;  // or the PD is already valid
constexpr int32_t BRAKIW_ERR_INVALID_SD_TYPE = -37;
constexpr int32_t BRAKIW_ERR_INVALID_OBJ_INDEX = -39;
constexpr int32_t BRAKIW_ERR_INVALID_OBJ_COUNT = -40;
constexpr int32_t BRAKIW_ERR_UNKNOWN_CONTEXT = -44;  // completion for an unknown context
constexpr int32_t BRAKIW_ERR_OPCODE = -46;           // op code not implemented
constexpr int32_t BRAKIW_ERR_PE_DB_DISABLED = -47;
constexpr int32_t BRAKIW_ERR_NOT_READY = -48;
constexpr int32_t BRAKIW_ERR_CQP_OPCODE = -49;
constexpr int32_t BRAKIW_ERR_RING_FULL = -51;
constexpr int32_t BRAKIW_ERR_REMOTE_STAG_ZERO = -66;

constexpr uint32_t BRAKIW_TAG_DEVICE = 0x44565347;
constexpr uint32_t BRAKIW_TAG_QP = 0x51505347;  // QPs and the control QP
constexpr uint32_t BRAKIW_TAG_CQ = 0x43515347;  // CQs and the CCQ
constexpr uint32_t BRAKIW_TAG_CEQ = 0x43455347;
constexpr uint32_t BRAKIW_TAG_AEQ = 0x41515347;
constexpr uint32_t BRAKIW_TAG_HMC_INFO = 0x484D5347;
constexpr uint32_t BRAKIW_TAG_PBLE_POOL = 0x50495347;
constexpr uint32_t BRAKIW_TAG_PD = 0x50445347;
constexpr uint32_t BRAKIW_TAG_SRQ = 0x53525347;
