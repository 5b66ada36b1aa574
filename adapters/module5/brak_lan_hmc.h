// The 40G shared code's LAN host memory cache: the PF's transmit and receive queue contexts (and
// FCoE objects) live in host memory lent to the controller in 2 MiB segments, either one direct
// page per segment or 512 page descriptors of 4 KiB pages. The cache records are in brak_type.h
// (brak_hmc_info in brak_hw); this file sizes, backs, looks up and tears down the cache, and writes
// and reads the queue contexts as bit fields.
#pragma once

#include <cstdint>

#include "brak_type.h"

// Object types (index into the object array).
constexpr uint32_t BRAK_HMC_LAN_FULL = 0;
constexpr uint32_t BRAK_HMC_LAN_TX = 1;
constexpr uint32_t BRAK_HMC_LAN_RX = 2;
constexpr uint32_t BRAK_HMC_FCOE_CTX = 3;
constexpr uint32_t BRAK_HMC_FCOE_FILT = 4;
constexpr uint32_t BRAK_HMC_LAN_MAX = 5;

constexpr uint32_t BRAK_HMC_INFO_SIGNATURE = 0x484D5347;
constexpr uint32_t BRAK_SD_TYPE_PAGED = 1;
constexpr uint32_t BRAK_SD_TYPE_DIRECT = 2;
// Must stay equal to descriptors times page size, since a segment can be backed either way: 512 x
// 4096 = 2,097,152 = 0x200000.
constexpr uint64_t BRAK_HMC_DIRECT_BP_SIZE = 0x200000;  // one segment
constexpr uint32_t BRAK_HMC_PAGED_BP_SIZE = 4096;
constexpr uint32_t BRAK_HMC_PD_CNT_IN_SD = 512;
constexpr uint32_t BRAK_HMC_L2OBJ_BASE_ALIGNMENT = 512;

// Configuration models of brak_configure_lan_hmc.
constexpr uint32_t BRAK_HMC_MODEL_DIRECT_PREFERRED = 0;
constexpr uint32_t BRAK_HMC_MODEL_DIRECT_ONLY = 1;
constexpr uint32_t BRAK_HMC_MODEL_PAGED_ONLY = 2;

// Registers.
constexpr uint32_t BRAK_GLHMC_LANTXOBJSZ = 0xC2004;
constexpr uint32_t BRAK_GLHMC_LANQMAX = 0xC2008;
constexpr uint32_t BRAK_GLHMC_LANRXOBJSZ = 0xC200C;
constexpr uint32_t BRAK_GLHMC_FCOEDDPOBJSZ = 0xC2010;
constexpr uint32_t BRAK_GLHMC_FCOEMAX = 0xC2014;
constexpr uint32_t BRAK_GLHMC_FCOEFOBJSZ = 0xC2018;
constexpr uint32_t BRAK_GLHMC_FCOEFMAX = 0xC20D0;
constexpr uint32_t BRAK_PFHMC_SDCMD = 0xC0000;
constexpr uint32_t BRAK_PFHMC_SDDATALOW = 0xC0100;
constexpr uint32_t BRAK_PFHMC_SDDATAHIGH = 0xC0200;
constexpr uint32_t BRAK_PFHMC_PDINV = 0xC0300;
// For function 3 and k = 1 this gives 0xC6200 + 12 + 512 = 0xC640C.
constexpr uint32_t BRAK_GLHMC_LANBASE = 0xC6200;  // + 4 x function + 512 x k
// Starts 0x100 above the base registers, which leaves room for 64 four-byte registers before the
// two blocks would meet.
constexpr uint32_t BRAK_GLHMC_LANCNT = 0xC6300;

// Creation and deletion record.
struct brak_hmc_create_obj_info {
    brak_hmc_info* hmc_info;
    uint32_t rsrc_type;
    uint32_t start_idx;
    uint32_t count;
    uint32_t entry_type;
    uint64_t direct_mode_sz;
};

// A transmit queue context, field by field in the order of its bit table (brak_lan_hmc.cpp).
struct brak_hmc_obj_txq {
    // The highest bit used by this context is 990, so it reaches into byte 123. Members are mostly
    // wider than their bit ranges: this one has 13 bits, so 8191 is the largest value that fits
    // the context.
    uint16_t head;          // bits 0-12
    uint8_t new_context;    // 30
    // In units of 128 bytes, so the ring must be 128-byte aligned or its low seven bits are lost.
    // A ring at 0x12345680 is stored as 0x2468AD. The 57 bits plus those seven cover a full 64-bit
    // address.
    uint64_t base;          // 32-88, ring address / 128
    uint8_t fc_ena;         // 89
    uint8_t timesync_ena;   // 90
    uint8_t fd_ena;         // 91
    uint8_t alt_vlan_ena;   // 92
    // Comes before field9 although its bits lie higher. The members follow the bit table, so
    // sorting them by bit position would break the match with it.
    uint16_t field8;        // 128-140
    uint8_t field9;         // 96-103
    uint8_t head_wb_ena;    // 160
    uint16_t qlen;          // 161-173
    uint8_t field12;        // 174
    uint8_t field13;        // 175
    uint8_t field14;        // 176
    // Takes all 64 bits, so unlike the ring base it has room for an address that is not divided.
    uint64_t head_wb_addr;  // 192-255
    uint32_t field16;       // 896-927
    // Ten bits, so handles up to 1023 fit. Its lowest bits share byte 122 with the top of field57,
    // so writing either one must leave the other's bits alone.
    uint16_t rdylist;       // 980-989, the queue-set handle
    uint8_t rdylist_act;    // 990
    uint16_t field19;       // 13-25
    uint8_t field20;        // 26
    uint8_t field21;        // 27
    uint8_t field22;        // 28
    uint8_t field23;        // 29
    uint8_t field24;        // 384-390
    uint8_t field25;        // 391-392
    uint8_t field26;        // 393-394
    uint8_t field27;        // 395-398
    // Sixteen bits that do not start on a byte boundary: bit 7 of byte 49, all of byte 50 and bits
    // 0-6 of byte 51. Copying the member as two whole bytes would misplace it.
    uint16_t field28;       // 399-414
    uint16_t field29;       // 415-430
    uint8_t field30;        // 453
    uint8_t field31;        // 454
    uint8_t field32;        // 456-457
    uint8_t field33;        // 458
    // Eighteen bits, more than a 16-bit member could hold; field43 is 32 bits wide for the same
    // reason.
    uint32_t field34;       // 478-495
    uint32_t field35;       // 498-511
    uint8_t field36;        // 512
    uint8_t field37;        // 513
    uint8_t field38;        // 514
    uint8_t field39;        // 515
    uint8_t field40;        // 516
    uint8_t field41;        // 517
    uint16_t field42;       // 518-527
    uint32_t field43;       // 528-545
    uint8_t field44;        // 546-548
    uint8_t field45;        // 549-551
    uint16_t field46;       // 552-567
    uint16_t field47;       // 568-583
    uint8_t field48;        // 584-591
    uint32_t field49;       // 592-613
    uint16_t field50;       // 614-629
    uint64_t field51;       // 640-703
    uint64_t field52;       // 704-767
    uint64_t field53;       // 768-831
    uint16_t field54;       // 832-841
    uint16_t field55;       // 842-851
    uint16_t field56;       // 852-861
    // Fifty-two bits that end at bit 979, directly below the queue-set handle, so a larger value
    // has no room to grow into.
    uint64_t field57;       // 928-979
};

// A receive queue context.
struct brak_hmc_obj_rxq {
    // The receive context is far shorter than the transmit one: its highest bit is 201, in byte
    // 25. Here too the last members step back to lower bits (132, 148 and 128) to keep the table's
    // order.
    uint16_t head;     // 0-12
    uint16_t cpuid;    // 13-20
    uint64_t base;     // 32-88, ring address / 128
    // Thirteen bits, so at most 8191 descriptors. It starts at bit 89, in the same byte as the
    // last bit of the ring base.
    uint16_t qlen;     // 89-101, descriptors
    // Seven bits in units of 128 bytes: a 2048-byte buffer is stored as 16, and the largest size
    // that can be expressed is 127 x 128 = 16,256 bytes. A size that is not a multiple of 128
    // cannot be represented exactly.
    uint16_t dbuff;    // 102-108, buffer size / 128
    uint16_t hbuff;    // 109-113
    uint8_t dtype;     // 114-115
    uint8_t dsize;     // 116: 32-byte descriptors
    uint8_t crcstrip;  // 117
    uint8_t field10;   // 118
    uint8_t field11;   // 119
    uint8_t field12;   // 120-123
    uint8_t field13;   // 124-125
    uint8_t field14;   // 127
    // Fourteen bits, so 16,383 is the largest limit the context can carry, although the member is
    // 32 bits wide.
    uint32_t rxmax;    // 174-187
    uint8_t field16;   // 193
    uint8_t field17;   // 194
    uint8_t field18;   // 195
    uint8_t field19;   // 196
    // Three bits across a byte boundary: 198 and 199 end byte 24, and 200 begins byte 25.
    uint16_t field20;  // 198-200
    uint8_t field21;   // 201
    uint16_t field22;  // 132-147
    uint16_t field23;  // 148-163
    uint8_t field24;   // 128-131
};

int32_t brak_init_lan_hmc(brak_hw* hw, uint32_t txq_num, uint32_t rxq_num, uint32_t fcoe_cntx_num,
                          uint32_t fcoe_filt_num);
int32_t brak_configure_lan_hmc(brak_hw* hw, uint32_t model);
int32_t brak_shutdown_lan_hmc(brak_hw* hw);
int32_t brak_create_lan_hmc_object(brak_hw* hw, brak_hmc_create_obj_info* info);
int32_t brak_delete_lan_hmc_object(brak_hw* hw, brak_hmc_create_obj_info* info);
int32_t brak_add_sd_table_entry(brak_hw* hw, brak_hmc_info* hmc_info, uint32_t sd_index, uint32_t type,
                                uint64_t direct_mode_sz);
int32_t brak_add_pd_table_entry(brak_hw* hw, brak_hmc_info* hmc_info, uint32_t pd_index, brak_dma_block* rsrc_pg);
int32_t brak_remove_pd_bp(brak_hw* hw, brak_hmc_info* hmc_info, uint32_t idx);
int32_t brak_prep_remove_sd_bp(brak_hmc_info* hmc_info, uint32_t idx);
int32_t brak_remove_sd_bp_new(brak_hw* hw, brak_hmc_info* hmc_info, uint32_t idx, bool is_pf);
int32_t brak_remove_sd_bp(brak_hw* hw, brak_hmc_info* hmc_info, uint32_t idx);
int32_t brak_prep_remove_pd_page(brak_hmc_info* hmc_info, uint32_t idx);
int32_t brak_remove_pd_page_new(brak_hw* hw, brak_hmc_info* hmc_info, uint32_t idx, bool is_pf);
int32_t brak_remove_pd_page(brak_hw* hw, brak_hmc_info* hmc_info, uint32_t idx);
int32_t brak_hmc_get_object_va(brak_hw* hw, uint8_t** object_base, uint32_t rsrc_type, uint32_t obj_idx);
uint64_t brak_align_l2obj_base(uint64_t offset);
uint64_t brak_calculate_l2fpm_size(uint32_t txq_num, uint32_t rxq_num, uint32_t fcoe_cntx_num, uint32_t fcoe_filt_num);

int32_t brak_clear_lan_tx_queue_context(brak_hw* hw, uint16_t queue);
int32_t brak_set_lan_tx_queue_context(brak_hw* hw, uint16_t queue, const brak_hmc_obj_txq* s);
int32_t brak_get_lan_tx_queue_context(brak_hw* hw, uint16_t queue, brak_hmc_obj_txq* s);
int32_t brak_clear_lan_rx_queue_context(brak_hw* hw, uint16_t queue);
int32_t brak_set_lan_rx_queue_context(brak_hw* hw, uint16_t queue, const brak_hmc_obj_rxq* s);
int32_t brak_get_lan_rx_queue_context(brak_hw* hw, uint16_t queue, brak_hmc_obj_rxq* s);
