// The emulated 40G function's RDMA protocol engine, as far as its control path goes: the control
// queue pair (control QP) with its completion queue (CCQ), the completion event queues (CEQs) and
// the asynchronous event queue (AEQ), all rings in DMA memory read and written through the host's
// physical memory. PF registers only.
//
// Registers:
// - 0x8200 / 0x8180 host-context address, high then low half. Writing the low half with a nonzero
//   address creates the control QP: the 64-byte context is read there (qword 0 bits 8-11 ring-size
//   code, ring of 2^(code + 1) 64-byte WQEs, code 1-10; qword 1 the ring's physical address; qword
//   3 the value every CCQ entry carries in qword 1); the tail, error and queues start afresh and
//   0x8100 (status) reads 1. Writing a zero address destroys it: 0x8100 reads 0 and the CCQ, CEQs
//   and AEQ are forgotten. A context that cannot be read or has a bad size code leaves the status at
//   0 and puts kBrakPeRefused in the error codes.
// - 0x8000 doorbell: written with the producer's head index. The engine consumes the WQEs from its
//   tail to that head, in ring order, while their valid bit (qword 3 bit 63) equals the pass's
//   polarity (1 in the first pass, flipping each time the tail wraps to 0); a WQE with the other
//   polarity stops it until the next doorbell. Every WQE is done at the doorbell write.
// - 0x8080 tail (read-only): bits 0-10 the engine's tail index, bit 31 an error, whose codes are in
//   0x8880 (read-only; bits 16-31 major, 0-15 minor). An error stops the engine until the control QP
//   is created again.
// - 0x131080 CQ arm: the CCQ's id (0) arms it: its next completion posts a CEQ entry (the CCQ
//   record's address, from qword 1 of its create WQE) on its CEQ, when it named one, and disarms it.
//   0x131100 CQ acknowledge and 0x131180 AEQ allocate count what they are written (CqAcks,
//   AeqReturned).
// - 0xBE484 bits 4-5: the PE doorbell size, key pe_doorbell_size=N (0-3, default 1).
// - 0xB81A0 bit 0 (read-only): the protocol engine is enabled; key pe=0 clears it.
// - The QP doorbell page at BAR 0 + 0x3F0000 is plain storage.
//
// Commands (header qword 3 bits 32-37 opcode):
// - 0x03 with CQ id 0 (header bits 0-16) while no CCQ exists: creates the CCQ: qword 0 entries,
//   qword 4 ring address, qword 5 shadow area, header bit 61 64-byte entries (else 32), bit 49 CEQ
//   id valid with the id in bits 24-30. Its own completion is its first entry.
// - 0x05 with CQ id 0: destroys the CCQ; no completion is written (the CCQ is gone).
// - 0x16 / 0x18 create / destroy CEQ header bits 0-7: qword 2 entries, qword 4 ring address.
// - 0x19 / 0x1B create / destroy the AEQ: qword 2 entries, qword 4 ring address.
// - 0x24 NOP.
// - 0x0F ARP cache (header bits 0-11 the index): with header bit 42 adds (or replaces) the entry, MAC
//   in qword 2 bits 0-47; with bit 44 a query of an entry that must exist; otherwise deletes an
//   entry that must exist.
// - 0x14 allocates the lowest free entry of the 64-entry local MAC/IP table; its completion's
//   qword 2 (operation return value) is the index; a full table is refused.
// - 0x0E local MAC/IP table (header bits 0-5 the index, which must be allocated): with header bit 62
//   deletes the entry, otherwise adds the MAC of qword 4 bits 0-47 to it.
// - 0x23 APBVT (qword 2 bits 0-15 the port): header bit 62 adds the port, otherwise removes a port
//   that must be there.
// - QPs and CQs (brakpeqp.cpp), kept by id (QP id header bits 0-17, CQ id bits 0-16):
//   0x00 QP create (id 1-0x3FFFF; qword 2 host context, qword 5, header bits 60-62 state),
//   0x01 modify (state, qword 1 bits 32-45 MSS, header bits 56-57 terminate actions), 0x02
//   destroy, 0x22 flush (header bits 61 / 62 mark the SQ / RQ flushed), 0x13 upload context (the
//   QP must exist; qword 2 buffer address, nothing is written there), 0x29 / 0x2A suspend / resume
//   (the QP must exist; resume keeps qword 2, the QS handle); 0x03 CQ create with a nonzero
//   id (qword 0 entries, qword 4 ring, qword 5 shadow area, CEQ as for the CCQ), 0x04 modify
//   (likewise, entries and ring replaced), 0x05 destroy. A create of an id that exists, any other
//   command on an id that does not, QP id 0, and CQ rings as the queues below are refused.
// - 0x20 / 0x21 query / commit FPM values (brakpehmc.cpp): qword 2 bits 0-5 the HMC function id
//   (above 46 refused), qword 4 the 128-byte buffer. The query writes the function's limits: qword
//   0 first SD index (bits 0-13) and maximum SDs (bits 32-45); qwords 1-5 kinds 0-4 and 6-14
//   kinds 6-14, each maximum count (bits 0-31) and log2 object size (bits 32-37); qwords 8 and 10
//   bits 32-63 the XF and Q1 block sizes; qword 15 maximum CEQs (bits 0-7), HT multiplier (bits
//   16-19), timer bucket (bits 32-47). The commit reads the counts of kinds 0-14 from qwords 0-14
//   (bits 0-31; larger than the maximum: clamped; kind 5 is the engine's own single 8 KB object)
//   and answers in each qword the base in 512-byte units (bits 32-63, the kinds laid out in order,
//   each 512-byte aligned) and the count taken (bits 0-31; 0 for kind 5).
//   Keys: pe_fpm_first_sd=N (default 0), pe_fpm_max_sds=N (default 32), pe_fpm_qps=N (kind 0's
//   maximum, default 16384).
// - 0x1F update PE SDs (brakpehmc.cpp): entry 0 in qwords 0-1, entries 1 and 2 in qwords 4-5 and
//   6-7 when their command word carries bit 63, header bits 0-3 further entries (at most 8, 16 bytes
//   each: command word, value) read from the buffer at qword 2 bits 6-63; qword 2 bits 0-5 the HMC
//   function id (above 46 refused). Each command word (bit 31 set, else the WQE is refused) names
//   the segment (bits 0-11) of the LAN host memory cache's table (brakhmc.h) that its value
//   programs: bit 0 valid, bit 1 direct, bits 12-63 the page. Nothing is programmed by a refused WQE.
// - STags and memory windows (brakpemr.cpp), kept by index (qword 2 bits 8-31): 0x09 with header
//   bit 43 allocates an STag (qword 1 bits 0-45 length, 48-62 PD id; header bits 44-45 chunk size,
//   48-52 rights, 53 remote access), without bit 43 a memory window (PD id only); 0x0A registers a
//   non-shared region on an allocated STag or a free index (qword 0 address, qword 1 as above, qword
//   2 bits 0-7 key, qword 4 physical address, qword 6 first PBL index, header as for 0x09 plus bit
//   59 virtual-address based); 0x0C registers a shared region (qword 2 bits 32-55 the parent, which
//   must be a registered region); 0x0D frees an index; 0x0B queries one. An index already in use (a
//   window, a registered region, or any index for an allocation or a shared registration), a
//   parent that is not registered and a free or query of an unused index are refused.
// - 0x138C00 QP doorbell (brakpetraffic.cpp): written with a QP id (bits 0-17), the engine walks
//   that QP's send queue and delivers its sends to the connected peer QP's receive queue; see there.
// Queues in virtual-map mode (header bit 47), zero entries or addresses, a create of a queue that
// exists and a destroy of one that does not are refused: an error completion with kBrakPeRefused
// and the opcode as minor code. Every other opcode and other CQ ids complete with error
// kBrakPeUnknownOpcode, the opcode as minor code.
// CCQ entry (32 or 64 bytes): qword 1 the context's qword 3; qword 2 return value 0; qword 3 bits
// 0-15 minor, 16-31 major (with the error), 32-45 the WQE's index, 55 error, 63 the CCQ's polarity
// (1 in the first pass). CEQ entry: 8 bytes, the CQ record's address >> 1, bit 63 polarity. AEQ
// entry: 16 bytes, qword 0 context, qword 1 bits 0-62 information, bit 63 polarity. The engine does
// not look at the consumers' heads: a ring the host does not keep up with is overwritten.
//
// Knobs (KEY=SHAPE[:N][@SKIP], emufault.h):
//   pe_status      host-context address writes        never: 0x8100 keeps its value (the create or
//                  (create and destroy)                destroy is never acknowledged)
//   pe_completion  WQEs run while a CCQ exists         error: the command is not done and its entry
//                                                      carries kBrakPeInjected
//   pe_opcode      completions of WQEs run while a     stray: a completion naming the previous ring
//                  CCQ exists                          slot comes first; wrong: the entry names the
//                                                      next slot instead of the WQE's
//   pe_tail        doorbell writes                     error: 0x8080 bit 31 with kBrakPeTailError, no
//                                                      WQE is consumed
//                  (any read)                          high: 0x8080 reads bits 11-30 set besides the
//                                                      index, from the start (the engine works as ever)
//   pe_cqe         entries posted on traffic CQs       address: qword 1 carries no completion
//                  (brakpetraffic.cpp)                 context (0); index: the WQE index is the
//                                                      queue's size, past the ring; slot: the WQE
//                                                      index names the WQE after the one completed
//                                                      (the host reads another work request's id)
//   pe_data        sends delivered                     flip: the first byte the receiver gets is
//                  (brakpetraffic.cpp)                 inverted (the data arrives damaged)
//   pe_fpm_fit     FPM commits                         beyond: kind 14's base is answered past the
//                                                      function's maximum SDs (objects that cannot fit)
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "devices/emufault.h"

namespace emu {

class EmuBrakModel;
struct EmuPciFunction;

// Error codes of the engine: major << 16 | minor (the minor of the first two is the opcode).
constexpr uint32_t kBrakPeUnknownOpcode = 0x8001'0000;
constexpr uint32_t kBrakPeRefused = 0x8002'0000;
constexpr uint32_t kBrakPeInjected = 0x8003'0001;
constexpr uint32_t kBrakPeTailError = 0x8004'0001;
// Errors of traffic completions (brakpetraffic.cpp).
constexpr uint32_t kBrakPeNoPeer = 0x8005'0001;      // no connected peer QP
constexpr uint32_t kBrakPeNoReceive = 0x8005'0002;   // the peer has no receive posted
constexpr uint32_t kBrakPeRecvTooSmall = 0x8005'0003;
constexpr uint32_t kBrakPeStagFault = 0x8006'0001;   // a fragment's STag or range is not usable
constexpr uint32_t kBrakPeBadWqe = 0x8006'0002;      // fragment count or size out of bounds

// One event ring in DMA memory, as the engine produces into it.
struct EmuBrakPeRing {
    uint64_t Address = 0;
    uint32_t Entries = 0;
    uint32_t Producer = 0;
    uint8_t Polarity = 1;
};

struct EmuBrakPeCcq : EmuBrakPeRing {
    uint64_t Record = 0;  // the CCQ record's address, posted on its CEQ when armed
    uint64_t Shadow = 0;
    uint32_t EntryBytes = 32;
    bool CeqValid = false;
    uint32_t CeqId = 0;
    bool Armed = false;
};

struct EmuBrakPeQp {
    uint64_t HostContext = 0;
    uint64_t Qword5 = 0;
    uint32_t State = 0;
    uint32_t Mss = 0;
    uint32_t TermActions = 0;
    bool SqFlushed = false;
    bool RqFlushed = false;
    uint32_t Uploads = 0;
    bool Suspended = false;
    uint32_t ResumeQsHandle = 0;
    // Traffic: the engine's positions in the send queue (32-byte slots, slot 0 is the set-up's)
    // and the receive queue (WQEs), with the valid-bit polarity each pass expects.
    uint32_t SqPos = 1;
    uint8_t SqPolarity = 1;
    uint32_t RqPos = 0;
    uint8_t RqPolarity = 1;
};

// An STag (memory region) or memory window.
struct EmuBrakPeStag {
    bool Window = false;
    bool Registered = false;  // a region registered (non-shared or shared)
    bool Shared = false;
    uint32_t Parent = 0;
    uint32_t Key = 0;
    uint32_t PdId = 0;
    uint32_t Rights = 0;
    bool RemoteAccess = false;  // header bit 53
    bool VaBased = false;
    uint32_t ChunkSize = 0;
    uint64_t Length = 0;
    uint64_t Address = 0;  // qword 0
    uint64_t Physical = 0;  // qword 4
    uint64_t FirstPbl = 0;  // qword 6
    uint32_t Queries = 0;
};

struct EmuBrakPeCq {
    uint64_t Address = 0;
    uint64_t Shadow = 0;
    uint32_t Entries = 0;
    bool CeqValid = false;
    uint32_t CeqId = 0;
    uint64_t Record = 0;  // the CQ record's address (qword 1 << 1)
    uint32_t EntryBytes = 32;
    // Traffic completions.
    uint32_t Producer = 0;
    uint8_t Polarity = 1;
    bool Armed = false;
};

struct EmuBrakPeState {
    enum OpcodeShape { kStray, kWrong };  // pe_opcode shapes
    enum TailShape { kTailError, kTailHigh };  // pe_tail shapes
    // Knobs.
    EmuFaultKnob StatusNever;  // pe_status
    EmuFaultKnob Completion;   // pe_completion
    EmuFaultKnob Opcode;       // pe_opcode
    EmuFaultKnob Tail;         // pe_tail
    EmuFaultKnob StagTaken;    // pe_stag
    bool Enabled = true;       // key pe (0xB81A0 bit 0)
    EmuFaultKnob Cqe;          // pe_cqe
    enum CqeShape { kCqeAddress, kCqeIndex, kCqeSlot };
    EmuFaultKnob Data;         // pe_data
    // The control QP.
    bool Up = false;
    uint64_t Ring = 0;
    uint32_t Size = 0;
    uint32_t TailIndex = 0;
    uint8_t Polarity = 1;
    uint64_t Cookie = 0;  // the context's qword 3
    bool Failed = false;  // tail error: nothing more is consumed
    // The queues.
    bool HasCcq = false;
    EmuBrakPeCcq Ccq;
    std::map<uint32_t, EmuBrakPeRing> Ceqs;  // by CEQ id
    bool HasAeq = false;
    EmuBrakPeRing Aeq;
    std::map<uint32_t, EmuBrakPeQp> Qps;  // by QP id
    std::map<uint32_t, EmuBrakPeCq> Cqs;  // by CQ id (not the CCQ)
    std::map<uint32_t, uint64_t> Arp;     // ARP cache: MAC by index
    // Local MAC/IP table (64 entries): MAC by index; an allocated entry not yet added holds 0.
    std::map<uint32_t, uint64_t> LocalMacs;
    std::set<uint16_t> Apbvt;  // ports of the accelerated port bit vector
    uint32_t OpReturn = 0;     // the next completion's operation return value
    std::map<uint32_t, EmuBrakPeStag> Stags;  // by STag index
    // What happened.
    uint64_t Doorbells = 0;
    uint64_t WqesDone = 0;
    uint64_t Completions = 0;
    uint64_t CqAcks = 0;
    uint64_t AeqReturned = 0;
    uint64_t CcqArms = 0;
    // Traffic.
    uint64_t QpDoorbells = 0;
    uint64_t Sends = 0;      // send WQEs delivered
    uint64_t SendErrors = 0;  // send WQEs completed with an error
    // The host memory cache's FPM as the firmware reports and commits it.
    static constexpr uint32_t kFpmKinds = 15;
    uint32_t FpmFirstSd = 0;
    uint32_t FpmMaxSds = 32;
    uint32_t FpmMaxCount[kFpmKinds] = {};
    uint8_t FpmLog2Size[kFpmKinds] = {};
    uint32_t FpmXfBlock = 0, FpmQ1Block = 0, FpmMaxCeqs = 0, FpmHtMultiplier = 0, FpmTimerBucket = 0;
    uint32_t FpmCount[kFpmKinds] = {};  // the last commit's
    uint64_t FpmBase[kFpmKinds] = {};   // bytes
    uint64_t FpmQueries = 0;
    uint64_t FpmCommits = 0;
    uint32_t FpmFnId = 0;  // of the last query or commit
    EmuFaultKnob FpmFit;   // pe_fpm_fit
    // SD programming (0x1F).
    uint64_t SdUpdates = 0;    // WQEs done
    uint64_t SdEntries = 0;    // entries programmed
    uint32_t SdLastCount = 0;  // entries of the last WQE
    uint32_t SdFnId = 0;       // HMC function id of the last WQE
};

// Reads the engine's keys and knobs and sets the doorbell size (from the model's constructor,
// before the power-on values are kept).
void BrakPeAttach(EmuBrakModel& function, EmuPciFunction& pci);
// The FPM limits from the function's keys (from BrakPeAttach).
void BrakPeFpmAttach(EmuBrakModel& function, EmuPciFunction& pci);
// Query (0x20) or commit (0x21) FPM values; answers the completion's error code.
uint32_t BrakPeFpmCommand(EmuBrakModel& function, uint32_t opcode, uint64_t fn_qword, uint64_t buffer);
// Update PE SDs (0x1F); answers the completion's error code.
uint32_t BrakPeUpdateSds(EmuBrakModel& function, const uint8_t* wqe);
// A PF or power reset: the engine forgets its queues.
void BrakPeReset(EmuBrakModel& function);
// Does a QP or CQ command (brakpeqp.cpp): false when `opcode` is none of them, else `error` is the
// completion's error code (0 success).
bool BrakPeQpCqCommand(EmuBrakModel& function, uint32_t opcode, const uint8_t* wqe, uint32_t& error);
// Does an STag or memory-window command (brakpemr.cpp): false when `opcode` is none of them.
bool BrakPeMrCommand(EmuBrakModel& function, uint32_t opcode, const uint8_t* wqe, uint32_t& error);
// A QP doorbell (brakpetraffic.cpp): walks the send queue of QP `qp_id`.
void BrakPeQpDoorbell(EmuBrakModel& function, uint32_t qp_id);
// A QP was created: its send-queue position is published in its shadow area (qword 5).
void BrakPeTrafficQpCreated(EmuBrakModel& function, uint32_t qp_id);
// Posts an entry on CEQ `ceq_id` naming the CQ record at `cq_record`; false without that CEQ.
bool BrakPePostCeqEntry(EmuBrakModel& function, uint32_t ceq_id, uint64_t cq_record);
// Posts an AEQ entry (qword 1's bit 63 is the engine's); false without an AEQ.
bool BrakPePostAeqEntry(EmuBrakModel& function, uint64_t context, uint64_t information);

}  // namespace emu
