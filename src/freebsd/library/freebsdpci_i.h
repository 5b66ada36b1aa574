// FreeBSD's PCI request records on "/dev/pci", declared here from what the OS layer uses:
// the device-listing request (KOP_HOST_PCIOCGETCONF) with its match patterns and 48-byte
// listing entries, and the configuration read and write requests (KOP_HOST_PCIOCREAD,
// KOP_HOST_PCIOCWRITE). The emulated host serves the same records.
#pragma once

#include <cstddef>
#include <cstdint>

// Names one PCI function.
struct KOP_HOST_PCI_SEL {
    uint32_t pc_domain;  // PCI segment
    uint8_t pc_bus;
    uint8_t pc_dev;  // slot
    uint8_t pc_func;
    uint8_t pc_reserved;
};
static_assert(sizeof(KOP_HOST_PCI_SEL) == 8);

// Longest driver name of a listing entry, without the terminator.
constexpr size_t KOP_HOST_PCI_MAXNAMELEN = 15;

// One listing entry: a function's identity and the driver attached to it (empty name when
// none is attached).
struct KOP_HOST_PCI_CONF {
    KOP_HOST_PCI_SEL pc_sel;
    uint8_t pc_hdr;  // header type byte
    uint8_t pc_subclass;
    uint8_t pc_progif;
    uint8_t pc_class;
    uint16_t pc_subvendor;
    uint16_t pc_subdevice;
    uint16_t pc_vendor;
    uint16_t pc_device;
    uint8_t pc_revid;
    uint8_t pc_reserved[3];
    char pd_name[KOP_HOST_PCI_MAXNAMELEN + 1];
    uint64_t pd_unit;
};
static_assert(sizeof(KOP_HOST_PCI_CONF) == 48);
static_assert(offsetof(KOP_HOST_PCI_CONF, pd_name) == 24);
static_assert(offsetof(KOP_HOST_PCI_CONF, pd_unit) == 40);

// Which fields of a match pattern must agree (bits of pc_flags); a pattern with no flag
// matches every function.
enum : uint32_t {
    KOP_HOST_PCI_GETCONF_NO_MATCH = 0x0000,
    KOP_HOST_PCI_GETCONF_MATCH_DOMAIN = 0x0001,
    KOP_HOST_PCI_GETCONF_MATCH_BUS = 0x0002,
    KOP_HOST_PCI_GETCONF_MATCH_DEV = 0x0004,
    KOP_HOST_PCI_GETCONF_MATCH_FUNC = 0x0008,
    KOP_HOST_PCI_GETCONF_MATCH_NAME = 0x0010,
    KOP_HOST_PCI_GETCONF_MATCH_UNIT = 0x0020,
    KOP_HOST_PCI_GETCONF_MATCH_VENDOR = 0x0040,
    KOP_HOST_PCI_GETCONF_MATCH_DEVICE = 0x0080,
    KOP_HOST_PCI_GETCONF_MATCH_CLASS = 0x0100,
};

// One match pattern of a listing request. A function is listed when it agrees with any
// pattern (or when the request has no patterns).
struct KOP_HOST_PCI_MATCH_CONF {
    KOP_HOST_PCI_SEL pc_sel;
    char pd_name[KOP_HOST_PCI_MAXNAMELEN + 1];
    uint64_t pd_unit;
    uint16_t pc_vendor;
    uint16_t pc_device;
    uint8_t pc_class;
    uint8_t pc_reserved[3];
    uint32_t pc_flags;
    uint32_t pc_reserved2;
};
static_assert(sizeof(KOP_HOST_PCI_MATCH_CONF) == 48);

// Status of a listing answer.
enum : uint32_t {
    KOP_HOST_PCI_GETCONF_LAST_DEVICE = 0,   // every matching function has been listed
    KOP_HOST_PCI_GETCONF_LIST_CHANGED = 1,  // the system's list changed since the request began
    KOP_HOST_PCI_GETCONF_MORE_DEVS = 2,     // the buffer is full; ask again to continue
    KOP_HOST_PCI_GETCONF_ERROR = 3,         // the request itself is wrong
};

// The listing request. The caller sets the patterns and the result buffer; the system fills
// num_matches entries and keeps its resume position in offset and its list generation in
// generation, so that the same record asked again continues where the last answer stopped.
struct KOP_HOST_PCI_CONF_IO {
    uint32_t pat_buf_len;  // bytes of patterns
    uint32_t num_patterns;
    KOP_HOST_PCI_MATCH_CONF* patterns;
    uint32_t match_buf_len;  // bytes of room for listing entries
    uint32_t num_matches;    // entries filled by this answer
    KOP_HOST_PCI_CONF* matches;
    uint32_t offset;      // resume position; 0 starts at the first function
    uint32_t generation;  // list generation the resume position belongs to
    uint32_t status;      // KOP_HOST_PCI_GETCONF_*
    uint32_t reserved;
};
static_assert(sizeof(KOP_HOST_PCI_CONF_IO) == 48);

// A configuration read or write of 1, 2 or 4 bytes at a byte offset.
struct KOP_HOST_PCI_IO {
    KOP_HOST_PCI_SEL pi_sel;
    uint32_t pi_reg;    // byte offset, 0 to 4,095
    uint32_t pi_width;  // 1, 2 or 4
    uint32_t pi_data;
};
static_assert(sizeof(KOP_HOST_PCI_IO) == 20);

// The listing result buffer the access layer uses: 256 entries.
constexpr uint32_t KOP_HOST_PCI_LIST_ENTRIES = 256;
constexpr uint32_t KOP_HOST_PCI_LIST_BUFFER_SIZE = KOP_HOST_PCI_LIST_ENTRIES * sizeof(KOP_HOST_PCI_CONF);
static_assert(KOP_HOST_PCI_LIST_BUFFER_SIZE == 12288);
