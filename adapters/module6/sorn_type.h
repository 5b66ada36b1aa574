// The switch shared code's records: status values, MAC types, the hardware record of one PCI
// function (PF or VF) with its two operation tables, the statistics record, the mailbox record
// with its FIFOs and operation slots, and the message-handler and attribute tables of the TLV
// messages that travel over the mailboxes.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- status values: 0 success, small negative numbers errors ----

constexpr int32_t SORN_SUCCESS = 0;
constexpr int32_t SORN_ERR_GENERIC = -1;          // unknown vendor or device
constexpr int32_t SORN_ERR_PARAM = -2;            // invalid parameter or malformed message
constexpr int32_t SORN_ERR_NO_RESOURCES = -3;     // the VF's queue registers read all ones
constexpr int32_t SORN_ERR_REQUESTS_PENDING = -4; // queues did not stop within the poll budget
constexpr int32_t SORN_ERR_RESET_REQUESTED = -5;  // host not ready
constexpr int32_t SORN_ERR_DMA_PENDING = -6;      // DMA engine busy
constexpr int32_t SORN_ERR_RESET_FAILED = -7;     // reset did not complete
constexpr int32_t SORN_ERR_INVALID_MAC_ADDR = -8; // no valid MAC address
constexpr int32_t SORN_ERR_INVALID_VALUE = -9;    // TLV self-test value mismatch
constexpr int32_t SORN_NOT_IMPLEMENTED = 0x7FFFFFFF;  // empty operation slot, unknown message ID

// Mailbox errors.
constexpr int32_t SORN_MBX_ERR_CRC = -497;
constexpr int32_t SORN_MBX_ERR_RSVD0 = -498;
constexpr int32_t SORN_MBX_ERR_BUSY = -500;
constexpr int32_t SORN_MBX_ERR_SIZE = -501;
constexpr int32_t SORN_MBX_ERR_TYPE = -503;
constexpr int32_t SORN_MBX_ERR_VER = -504;
constexpr int32_t SORN_MBX_ERR_HEAD = -506;
constexpr int32_t SORN_MBX_ERR_TAIL = -507;
constexpr int32_t SORN_MBX_ERR_NO_SPACE = -509;
constexpr int32_t SORN_MBX_ERR_NO_MBX = -511;

// ---- identity ----

// Shared-code MAC types.
constexpr uint32_t SORN_MAC_UNKNOWN = 0;
constexpr uint32_t SORN_MAC_PF = 1;
constexpr uint32_t SORN_MAC_VF = 2;

// Register read at initialisation: non-zero on the alternative platform (word index).
constexpr uint32_t SORN_ALT_PLATFORM_REG = 0x1886A;

// Queues of the chip, queues the PF keeps for itself, and the stride of per-queue registers.
constexpr uint32_t SORN_MAX_QUEUES = 256;
constexpr uint32_t SORN_PF_QUEUES = 128;
constexpr uint32_t SORN_QUEUE_STRIDE = 0x40;

struct sorn_hw;
struct sorn_mailbox;
struct sorn_vf_record;  // one VF's record on the PF side

// ---- PCI Express link ----

struct sorn_pcie_link {
    uint32_t speed;    // 2500, 5000, 8000 (GT/s x 1000); 0 unknown
    uint32_t width;    // 1, 2, 4 or 8 lanes; 0 unknown
    uint32_t payload;  // 1, 2, 3 for 128, 256, 512 bytes; 0 unknown
};

// ---- statistics ----

// One hardware counter as software keeps it. 32-bit counters: base_lo is the last raw value and
// base_hi the owner mark; 48-bit counters: base_lo and base_hi are the last raw value's words.
struct sorn_counter {
    uint64_t count;
    uint32_t base_lo;
    uint32_t base_hi;
};

struct sorn_queue_counters {
    sorn_counter tx_bytes;    // 48-bit, 0x800A/0x800B
    sorn_counter tx_packets;  // 32-bit, 0x8009; carries the transmit owner mark
    sorn_counter rx_bytes;    // 48-bit, 0x400C/0x400D
    sorn_counter rx_packets;  // 32-bit, 0x400A; carries the receive owner mark
    sorn_counter rx_drops;    // 32-bit, 0x400B
};

constexpr uint32_t SORN_GLOBAL_COUNTERS = 8;  // registers 0x3800 to 0x3807

struct sorn_counters {
    sorn_counter global[SORN_GLOBAL_COUNTERS];
    sorn_queue_counters q[SORN_PF_QUEUES];
};

// ---- arguments of the operation slots ----

// One logical-port decoder entry (configure_dglort_map).
struct sorn_dglort_config {
    uint16_t glort_base;
    uint16_t queue_base;
    uint8_t vsi_base;
    uint8_t map_index;
    uint8_t rss_bits;
    uint8_t tc_bits;
    uint8_t vsi_bits;
    uint8_t queue_bits;
    uint8_t shared_bits;
    uint8_t inner_rss;
};

// One fault record (get_fault).
struct sorn_fault {
    uint64_t address;
    uint32_t detail;
    uint8_t code;
    uint8_t source_function;  // 0 the PF, VF number + 1 a VF
};

// ---- operation tables ----

struct sorn_mac_ops {
    int32_t (*reset_hw)(sorn_hw* hw);
    int32_t (*init_hw)(sorn_hw* hw);
    int32_t (*start_hw)(sorn_hw* hw);
    int32_t (*stop_hw)(sorn_hw* hw);
    int32_t (*get_bus_info)(sorn_hw* hw);
    int32_t (*get_host_state)(sorn_hw* hw, bool* host_ready);
    int32_t (*request_lport_map)(sorn_hw* hw);
    bool (*is_slot_appropriate)(sorn_hw* hw);
    int32_t (*update_vlan)(sorn_hw* hw, uint32_t vid, uint8_t vsi, bool set);
    int32_t (*read_mac_addr)(sorn_hw* hw);
    int32_t (*update_uc_addr)(sorn_hw* hw, uint16_t glort, const uint8_t* mac, uint16_t vid, bool add, uint8_t flags);
    int32_t (*update_mc_addr)(sorn_hw* hw, uint16_t glort, const uint8_t* mac, uint16_t vid, bool add);
    int32_t (*update_xcast_mode)(sorn_hw* hw, uint16_t glort, uint8_t mode);
    void (*update_int_moderator)(sorn_hw* hw);
    int32_t (*update_lport_state)(sorn_hw* hw, uint16_t glort, uint16_t count, bool enable);
    void (*update_hw_stats)(sorn_hw* hw, sorn_counters* stats);
    void (*rebind_hw_stats)(sorn_hw* hw, sorn_counters* stats);
    int32_t (*configure_dglort_map)(sorn_hw* hw, const sorn_dglort_config* config);
    void (*set_dma_mask)(sorn_hw* hw, uint64_t mask);
    int32_t (*get_fault)(sorn_hw* hw, uint32_t unit, sorn_fault* fault);
};

struct sorn_iov_ops {
    int32_t (*assign_resources)(sorn_hw* hw, uint16_t vf_count, uint16_t pool_count);
    int32_t (*configure_tc)(sorn_hw* hw, uint16_t vf_index, uint32_t rate);
    int32_t (*assign_int_moderator)(sorn_hw* hw, uint16_t vf_index);
    int32_t (*assign_default_mac_vlan)(sorn_hw* hw, sorn_vf_record* vf);
    int32_t (*reset_resources)(sorn_hw* hw, sorn_vf_record* vf);
    int32_t (*set_lport)(sorn_hw* hw, sorn_vf_record* vf, uint16_t lport_index, uint8_t flags);
    int32_t (*reset_lport)(sorn_hw* hw, sorn_vf_record* vf);
    void (*update_stats)(sorn_hw* hw, sorn_queue_counters* q, uint16_t vf_index);
};

// ---- TLV tables ----

// One row of an attribute table; the table ends with a row whose id is SORN_TLV_ID_END.
struct sorn_tlv_attr {
    uint32_t id;
    uint32_t type;  // 0 string, 1 MAC/VLAN, 2 flag, 3 unsigned, 4 signed, 5 structure, 6 nested
    uint16_t max_length;
};

constexpr uint32_t SORN_TLV_ID_END = 0xFFFFFFFF;
constexpr uint32_t SORN_TLV_RESULTS_MAX = 32;  // attribute IDs 0 to 31

// A message handler: the record, the attribute pointers of the parsed message, the mailbox.
using sorn_msg_handler_fn = int32_t (*)(sorn_hw* hw, uint32_t** results, sorn_mailbox* mbx);

// One row of a message-handler table; ends with the SORN_TLV_ID_END row of the catch-all.
struct sorn_msg_data {
    uint32_t id;
    const sorn_tlv_attr* attr;  // may be null
    sorn_msg_handler_fn func;
};

// ---- mailbox ----

// A FIFO of 32-bit words over a buffer of size (a power of two) words; positions are masked.
struct sorn_mbx_fifo {
    uint32_t* buffer;
    uint16_t read_pos;
    uint16_t write_pos;
    uint16_t size;
};

struct sorn_mbx_ops {
    int32_t (*connect)(sorn_hw* hw, sorn_mailbox* mbx);
    void (*disconnect)(sorn_hw* hw, sorn_mailbox* mbx);
    bool (*rx_ready)(sorn_mailbox* mbx);
    bool (*tx_ready)(sorn_mailbox* mbx, uint16_t words);
    bool (*tx_complete)(sorn_mailbox* mbx);
    int32_t (*enqueue_tx)(sorn_hw* hw, sorn_mailbox* mbx, const uint32_t* msg);
    int32_t (*process)(sorn_hw* hw, sorn_mailbox* mbx);
    int32_t (*register_handlers)(sorn_mailbox* mbx, const sorn_msg_data* handlers);
};

// Mailbox states.
constexpr uint32_t SORN_STATE_CLOSED = 0;
constexpr uint32_t SORN_STATE_CONNECT = 1;
constexpr uint32_t SORN_STATE_OPEN = 2;
constexpr uint32_t SORN_STATE_DISCONNECT = 3;

constexpr uint32_t SORN_MBX_TX_BUFFER_WORDS = 512;
constexpr uint32_t SORN_MBX_RX_BUFFER_WORDS = 128;

struct sorn_mailbox {
    sorn_mbx_ops ops;
    const sorn_msg_data* handlers;
    sorn_mbx_fifo rx;
    sorn_mbx_fifo tx;
    uint32_t tx_retry_budget;
    uint32_t retry_delay_us;
    uint32_t ctrl_reg;
    uint32_t mem_reg;
    uint32_t ctrl_bits;
    uint32_t hdr;
    uint16_t peer_max_words;
    uint16_t half_words;
    uint16_t tx_index;
    uint16_t tx_count;
    uint16_t tx_taken;
    uint16_t rx_index;
    uint16_t rx_count;
    uint16_t rx_partial;
    uint16_t local_word;
    uint16_t remote_word;
    uint32_t state;
    uint32_t test_result;
    uint64_t tx_full_count;
    uint64_t tx_dropped_count;
    uint64_t tx_msg_count;
    uint64_t tx_word_count;
    uint64_t tx_mem_words;
    uint64_t rx_msg_count;
    uint64_t rx_word_count;
    uint64_t rx_mem_words;
    uint64_t rx_error_count;
    uint32_t tx_buffer[SORN_MBX_TX_BUFFER_WORDS];
    uint32_t rx_buffer[SORN_MBX_RX_BUFFER_WORDS];
};

// ---- the hardware record ----

constexpr uint32_t SORN_SM_ERROR_WORDS = 7;

struct sorn_hw {
    uint8_t* reg_base;  // mapped register window; null: no window (the device counts as absent)
    void* adapter;      // the adapter handle (KOP_ADAPTER_HANDLE)
    sorn_mac_ops mac_ops;
    uint32_t mac_type;
    uint8_t mac_addr[6];
    uint8_t perm_mac_addr[6];
    uint16_t default_vlan;
    uint16_t msix_vectors;
    uint16_t queue_count;
    uint8_t vlan_forced;
    uint8_t host_state_stale;
    uint8_t started;
    uint32_t lport_map;  // mask << 16 | base; 0xFFFF: no map granted yet
    uint8_t throttle_scale;
    uint64_t busy_reset_count;
    sorn_pcie_link link;
    sorn_pcie_link link_caps;
    sorn_iov_ops iov_ops;
    uint16_t vf_capacity;
    uint16_t vf_count;
    uint16_t pool_count;
    sorn_mailbox mailbox;
    uint32_t sm_error[SORN_SM_ERROR_WORDS];
    uint16_t device_id;
    uint16_t vendor_id;
    uint16_t subsystem_device_id;
    uint16_t subsystem_vendor_id;
    uint8_t revision_id;
    uint8_t alt_platform;
};

// No logical-port map granted yet.
constexpr uint32_t SORN_LPORT_MAP_NONE = 0xFFFF;
