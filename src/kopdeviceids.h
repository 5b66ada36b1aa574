// The PCI identities of the adapter families: the maker's vendor IDs and every family's device
// IDs, in one table that the adapter modules and the emulated device models both read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "koptypes.h"

// The maker's PCI vendor ID, and the vendor ID of the controllers that adapter module 4 drives.
// Chosen values not known to belong to any maker.
constexpr uint16_t KOP_MAKER_VENDOR_ID = 0x7A4E;
constexpr uint16_t KOP_MODULE4_VENDOR_ID = 0x7A4F;

// One device ID of a family.
struct KOP_DEVICE_ID_ROW {
    uint16_t Module;       // adapter module 0-9
    const char* Family;    // family word
    uint16_t VendorId;     // KOP_MAKER_VENDOR_ID, or KOP_MODULE4_VENDOR_ID for module 4
    uint16_t DeviceId;     //
    KOP_MAC_TYPE MacType;  // the MAC type code when the IDs alone decide it, else 0
    uint8_t Generation;    // fast Ethernet: chipset generation (0 stand-alone, 2-7 integrated)
    bool Special;          // one of the module's special devices (modules 3 and 5)
    const char* Name;      // short name
    // 100G family (module 7): the shared code's MAC type (0-5) and the KOP_HALV_ID_* flags.
    uint8_t HalvMacType;
    uint8_t HalvFlags;
    // 40G family (module 5): the KOP_BRAK_ID_* flags and the KOP_BRAK_ROLE_* device groups.
    uint8_t BrakFlags;
    uint16_t BrakRoles;
};

// Flags of a 100G device ID.
constexpr uint8_t KOP_HALV_ID_MULTI_PORT = 0x01;       // one function serves several logical ports
constexpr uint8_t KOP_HALV_ID_PER_PORT_SWITCH = 0x02;  // each logical port has its own switch
constexpr uint8_t KOP_HALV_ID_DEFAULT_DEVICE = 0x04;   // the family's default device
// The two device lists the shared code's device-table predicates test (halv_device_table_match and
// halv_device_table_match2).
constexpr uint8_t KOP_HALV_ID_TABLE_MATCH = 0x08;
constexpr uint8_t KOP_HALV_ID_TABLE_MATCH2 = 0x10;
// The port has no pluggable module: the external loopback test reads no module identifier.
constexpr uint8_t KOP_HALV_ID_NO_MODULE = 0x20;

// Flags of a 40G device ID. The 40G family's table is its rows with a MAC type code: 0x50001 a
// first-generation PF, 0x50003 a second-generation PF, 0x50064 a VF of the generation the flag says.
constexpr uint8_t KOP_BRAK_ID_SECOND_GENERATION = 0x01;
constexpr uint8_t KOP_BRAK_ID_FPGA = 0x02;             // pre-production FPGA platform
constexpr uint8_t KOP_BRAK_ID_LONG_AQ_TIMEOUT = 0x04;  // pre-production platform: 40 s admin-command timeout
// The device ID an image's EMP staging firmware must carry for the EMP pre-update of an image update
// (the firmware that moves an NVM without adaptive-NVM support to one with it).
constexpr uint16_t KOP_BRAK_EMP_PRE_UPDATE_DEVICE_ID = 0x2001;
// First-generation adapters of this OEM subsystem vendor keep the image's OEM technology word when a new
// shadow-RAM image is written.
constexpr uint16_t KOP_BRAK_NO_OEM_TECHNOLOGY_SUBVENDOR = 0x7A50;
// 40G device IDs whose NVM carries the large layout (modules 9 and 34 at other pointers), and the wider
// set whose NVM has module 9 at all.
constexpr uint16_t KOP_BRAK_LARGE_LAYOUT_DEVICE_IDS[] = {0x2006, 0x2007, 0x2040};
constexpr uint16_t KOP_BRAK_MODULE9_DEVICE_IDS[] = {0x2006, 0x2007, 0x2040, 0x2041, 0x2042};
// The ports whose default link settings ask for FEC mode 10 (automatic and the second FEC kind).
constexpr uint16_t KOP_BRAK_FEC_AUTO_DEVICE_IDS[] = {0x2006, 0x2007};
// The device ID a VF handle's hardware record carries (a first-generation VF).
constexpr uint16_t KOP_BRAK_VF_DEVICE_ID = 0x2028;
// The devices whose external loopback test runs other speeds than their link capabilities name:
// the BASE-T port that leaves out 10 Gb/s, and the 10GBASE-T ports (the upper 10GBASE-T port and
// the second-generation port with the Sintrel PHY) that test 10 Gb/s only.
constexpr uint16_t KOP_BRAK_EXT_LOOPBACK_NO_10G_DEVICE_ID = 0x2046;
constexpr uint16_t KOP_BRAK_EXT_LOOPBACK_10G_ONLY_DEVICE_IDS[] = {0x2043, 0x204A};

// Device groups of the 40G family: sets of device IDs that select a behaviour of the module.
constexpr uint16_t KOP_BRAK_ROLE_VF_LOW_INIT_FLAGS = 0x0001;       // the VF that keeps only the low 8 init-flag bits
constexpr uint16_t KOP_BRAK_ROLE_PARTITIONING = 0x0002;            // partitioning-capable (alternate-RAM close)
constexpr uint16_t KOP_BRAK_ROLE_BASE_DRIVER_PHY_EEPROM = 0x0004;  // base-driver mode: external-PHY EEPROM present
constexpr uint16_t KOP_BRAK_ROLE_ALL_LED_PINS = 0x0008;            // every GPIO LED pin is usable without a capability
constexpr uint16_t KOP_BRAK_ROLE_PHY_FLASH_OWNERSHIP = 0x0010;     // PHY flash ownership through the module
constexpr uint16_t KOP_BRAK_ROLE_CORTINA_PHY = 0x0020;             // external Cortina PHY
constexpr uint16_t KOP_BRAK_ROLE_AQUANTIA_PHY = 0x0040;            // external Aquantia PHY
constexpr uint16_t KOP_BRAK_ROLE_AQUANTIA_PHY_LED = 0x0080;        // the link LED is driven through the PHY
constexpr uint16_t KOP_BRAK_ROLE_SINTREL_VERSION = 0x0100;         // the PHY reports the Sintrel firmware version
constexpr uint16_t KOP_BRAK_ROLE_DOX_PHY = 0x0200;                 // external Dox PHY
constexpr uint16_t KOP_BRAK_ROLE_BROADCOM_PHY = 0x0400;            // external Broadcom PHY
constexpr uint16_t KOP_BRAK_ROLE_MDIO_CLAUSE45 = 0x0800;           // direct MDIO access to the PHY in clause 45
constexpr uint16_t KOP_BRAK_ROLE_MDIO_CLAUSE22 = 0x1000;           // direct MDIO access to the PHY in clause 22
constexpr uint16_t KOP_BRAK_ROLE_LPI_FIRMWARE = 0x2000;            // low-power-idle counters through the firmware
constexpr uint16_t KOP_BRAK_ROLE_LPI_PHY_STATUS = 0x4000;          // low-power-idle status always from the PHY
constexpr uint16_t KOP_BRAK_ROLE_SINTREL_PHY = 0x8000;             // external Sintrel PHY (generation by the ID flag)

// Rows of one module stay together; the fast-Ethernet rows are in the order of that family's
// device table (stand-alone controllers, then integrated ones by chipset generation).
inline constexpr KOP_DEVICE_ID_ROW Global_KopDeviceIdTable[] = {
    // Module 1: fast Ethernet.
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3100, 0, 0, false, "Fast Ethernet controller A"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3101, 0, 0, false, "Fast Ethernet controller B"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3102, 0, 0, false, "Fast Ethernet controller C"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3103, 0, 0, false, "Fast Ethernet controller D"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3104, 0, 0, false, "Fast Ethernet controller E"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3120, 0x10011, 2, false, "Fast Ethernet chipset 2 LAN 0"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3121, 0x10011, 2, false, "Fast Ethernet chipset 2 LAN 1"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3130, 0x10011, 3, false, "Fast Ethernet chipset 3 LAN 0"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3131, 0x10011, 3, false, "Fast Ethernet chipset 3 LAN 1"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3132, 0x10011, 3, false, "Fast Ethernet chipset 3 LAN 2"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3133, 0x10011, 3, false, "Fast Ethernet chipset 3 LAN 3"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3134, 0x10011, 3, false, "Fast Ethernet chipset 3 LAN 4"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3140, 0x10011, 4, false, "Fast Ethernet chipset 4 LAN 0"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3141, 0x10011, 4, false, "Fast Ethernet chipset 4 LAN 1"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3142, 0x10011, 4, false, "Fast Ethernet chipset 4 LAN 2"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3143, 0x10011, 4, false, "Fast Ethernet chipset 4 LAN 3"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3144, 0x10011, 4, false, "Fast Ethernet chipset 4 LAN 4"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3145, 0x10011, 4, false, "Fast Ethernet chipset 4 LAN 5"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3150, 0x10011, 5, false, "Fast Ethernet chipset 5 LAN 0"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3151, 0x10011, 5, false, "Fast Ethernet chipset 5 LAN 1"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3152, 0x10011, 5, false, "Fast Ethernet chipset 5 LAN 2"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3153, 0x10011, 5, false, "Fast Ethernet chipset 5 LAN 3"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3154, 0x10011, 5, false, "Fast Ethernet chipset 5 LAN 4"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3155, 0x10011, 5, false, "Fast Ethernet chipset 5 LAN 5"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3156, 0x10011, 5, false, "Fast Ethernet chipset 5 LAN 6"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3157, 0x10011, 5, false, "Fast Ethernet chipset 5 LAN 7"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3160, 0x10011, 6, false, "Fast Ethernet chipset 6 LAN 0"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3161, 0x10011, 6, false, "Fast Ethernet chipset 6 LAN 1"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3162, 0x10011, 6, false, "Fast Ethernet chipset 6 LAN 2"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3163, 0x10011, 6, false, "Fast Ethernet chipset 6 LAN 3"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3164, 0x10011, 6, false, "Fast Ethernet chipset 6 LAN 4"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3165, 0x10011, 6, false, "Fast Ethernet chipset 6 LAN 5"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3166, 0x10011, 6, false, "Fast Ethernet chipset 6 LAN 6"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3167, 0x10011, 6, false, "Fast Ethernet chipset 6 LAN 7"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3170, 0x10011, 7, false, "Fast Ethernet chipset 7 LAN 0"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3171, 0x10011, 7, false, "Fast Ethernet chipset 7 LAN 1"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3172, 0x10011, 7, false, "Fast Ethernet chipset 7 LAN 2"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3173, 0x10011, 7, false, "Fast Ethernet chipset 7 LAN 3"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3174, 0x10011, 7, false, "Fast Ethernet chipset 7 LAN 4"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3175, 0x10011, 7, false, "Fast Ethernet chipset 7 LAN 5"},
    {1, "Korr", KOP_MAKER_VENDOR_ID, 0x3176, 0x10011, 7, false, "Fast Ethernet chipset 7 LAN 6"},
    // Module 2: first 10G.
    {2, "Vesk", KOP_MAKER_VENDOR_ID, 0x3200, 0x20001, 0, false, "First 10G fiber"},
    {2, "Vesk", KOP_MAKER_VENDOR_ID, 0x3201, 0x20001, 0, false, "First 10G copper"},
    {2, "Vesk", KOP_MAKER_VENDOR_ID, 0x3202, 0x20001, 0, false, "First 10G fiber LR"},
    {2, "Vesk", KOP_MAKER_VENDOR_ID, 0x3203, 0x20001, 0, false, "First 10G copper dual"},
    // Module 3: 10G (the pair of special devices; the family adds its other IDs).
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3002, 0, 0, true, "10G special A"},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3003, 0, 0, true, "10G special B"},
    // Module 4: two-port 10G controller of the second vendor; the IDs differ only in bit 4.
    {4, "Pell", KOP_MODULE4_VENDOR_ID, 0x3400, 0x40001, 0, false, "Module 4 10G"},
    {4, "Pell", KOP_MODULE4_VENDOR_ID, 0x3410, 0x40001, 0, false, "Module 4 10G (second ID)"},
    // Module 5: 40G (the adapter ports of the built-in machine, the ten special devices, and the
    // virtual-function, second-generation and pre-production IDs of the family's table).
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2000, 0x50001, 0, false, "40G port"},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2001, 0x50001, 0, false, "40G port B"},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2002, 0x50001, 0, false, "40G port C"},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2003, 0x50001, 0, false, "40G port D"},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2004, 0x50001, 0, false, "40G partitioning port", 0, 0, 0,
     KOP_BRAK_ROLE_PARTITIONING},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2005, 0x50001, 0, false, "40G partitioning port B", 0, 0, 0,
     KOP_BRAK_ROLE_PARTITIONING},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2006, 0x50001, 0, false, "25G port with Dox PHY", 0, 0, 0,
     KOP_BRAK_ROLE_DOX_PHY},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2007, 0x50001, 0, false, "25G port with Dox PHY B", 0, 0, 0,
     KOP_BRAK_ROLE_DOX_PHY},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2008, 0x50001, 0, false, "40G port with Broadcom PHY", 0, 0, 0,
     KOP_BRAK_ROLE_BROADCOM_PHY | KOP_BRAK_ROLE_MDIO_CLAUSE45},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2009, 0x50001, 0, false, "40G port with Broadcom PHY B", 0, 0, 0,
     KOP_BRAK_ROLE_BROADCOM_PHY | KOP_BRAK_ROLE_MDIO_CLAUSE45},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x200A, 0x50001, 0, false, "40G port with Broadcom PHY C", 0, 0, 0,
     KOP_BRAK_ROLE_BROADCOM_PHY | KOP_BRAK_ROLE_MDIO_CLAUSE45},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x200B, 0x50001, 0, false, "40G port with GPIO LEDs", 0, 0, 0,
     KOP_BRAK_ROLE_ALL_LED_PINS},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x200C, 0x50001, 0, false, "40G port with GPIO LEDs B", 0, 0, 0,
     KOP_BRAK_ROLE_ALL_LED_PINS},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x200D, 0x50001, 0, false, "40G port with GPIO LEDs C", 0, 0, 0,
     KOP_BRAK_ROLE_ALL_LED_PINS},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2010, 0, 0, true, "40G special 0"},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2011, 0, 0, true, "40G special 1"},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2012, 0, 0, true, "40G special 2"},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2013, 0, 0, true, "40G special 3"},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2014, 0, 0, true, "40G special 4"},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2015, 0, 0, true, "40G special 5"},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2016, 0, 0, true, "40G special 6"},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2017, 0, 0, true, "40G special 7"},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2018, 0, 0, true, "40G special 8"},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2019, 0, 0, true, "40G special 9"},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2020, 0x50001, 0, false, "40G FPGA platform", 0, 0, KOP_BRAK_ID_FPGA},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2021, 0x50064, 0, false, "40G FPGA platform VF", 0, 0, KOP_BRAK_ID_FPGA},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2022, 0x50001, 0, false, "40G early platform", 0, 0,
     KOP_BRAK_ID_LONG_AQ_TIMEOUT},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2028, 0x50064, 0, false, "40G VF"},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2030, 0x50003, 0, false, "40G second-generation FPGA platform", 0, 0,
     KOP_BRAK_ID_SECOND_GENERATION | KOP_BRAK_ID_FPGA},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2031, 0x50064, 0, false, "40G second-generation FPGA platform VF", 0, 0,
     KOP_BRAK_ID_SECOND_GENERATION | KOP_BRAK_ID_FPGA},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2032, 0x50003, 0, false, "40G second-generation early platform", 0, 0,
     KOP_BRAK_ID_SECOND_GENERATION | KOP_BRAK_ID_LONG_AQ_TIMEOUT},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2033, 0x50003, 0, false, "40G second-generation early platform B", 0, 0,
     KOP_BRAK_ID_SECOND_GENERATION | KOP_BRAK_ID_LONG_AQ_TIMEOUT},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2038, 0x50003, 0, false, "40G second-generation port", 0, 0,
     KOP_BRAK_ID_SECOND_GENERATION},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2039, 0x50064, 0, false, "40G second-generation VF", 0, 0,
     KOP_BRAK_ID_SECOND_GENERATION},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x203A, 0x50064, 0, false, "40G second-generation adaptive VF", 0, 0,
     KOP_BRAK_ID_SECOND_GENERATION, KOP_BRAK_ROLE_VF_LOW_INIT_FLAGS},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2040, 0x50003, 0, false, "10G port with Cortina PHY", 0, 0,
     KOP_BRAK_ID_SECOND_GENERATION, KOP_BRAK_ROLE_CORTINA_PHY | KOP_BRAK_ROLE_PHY_FLASH_OWNERSHIP},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2041, 0x50003, 0, false, "10G port with PHY flash", 0, 0,
     KOP_BRAK_ID_SECOND_GENERATION, KOP_BRAK_ROLE_PHY_FLASH_OWNERSHIP},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2042, 0x50003, 0, false, "10GBASE-T port", 0, 0, KOP_BRAK_ID_SECOND_GENERATION,
     KOP_BRAK_ROLE_AQUANTIA_PHY | KOP_BRAK_ROLE_AQUANTIA_PHY_LED | KOP_BRAK_ROLE_SINTREL_VERSION |
         KOP_BRAK_ROLE_MDIO_CLAUSE45 | KOP_BRAK_ROLE_LPI_PHY_STATUS},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2043, 0x50003, 0, false, "10GBASE-T port B", 0, 0, KOP_BRAK_ID_SECOND_GENERATION,
     KOP_BRAK_ROLE_AQUANTIA_PHY | KOP_BRAK_ROLE_AQUANTIA_PHY_LED | KOP_BRAK_ROLE_MDIO_CLAUSE45},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2044, 0x50003, 0, false, "10GBASE-T port C", 0, 0, KOP_BRAK_ID_SECOND_GENERATION,
     KOP_BRAK_ROLE_AQUANTIA_PHY | KOP_BRAK_ROLE_SINTREL_VERSION | KOP_BRAK_ROLE_MDIO_CLAUSE45},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2045, 0x50003, 0, false, "10G port with PHY EEPROM", 0, 0,
     KOP_BRAK_ID_SECOND_GENERATION, KOP_BRAK_ROLE_BASE_DRIVER_PHY_EEPROM},
    // Further BASE-T (RJ45) ports.
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2046, 0x50003, 0, false, "BASE-T port", 0, 0, KOP_BRAK_ID_SECOND_GENERATION,
     KOP_BRAK_ROLE_MDIO_CLAUSE45 | KOP_BRAK_ROLE_LPI_FIRMWARE},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2047, 0x50003, 0, false, "BASE-T port B", 0, 0, KOP_BRAK_ID_SECOND_GENERATION,
     KOP_BRAK_ROLE_MDIO_CLAUSE45 | KOP_BRAK_ROLE_LPI_FIRMWARE},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2048, 0x50001, 0, false, "1G port with clause-22 PHY", 0, 0, 0,
     KOP_BRAK_ROLE_MDIO_CLAUSE22},
    // The Sintrel PHY ports of each generation.
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x2049, 0x50001, 0, false, "10GBASE-T port with Sintrel PHY", 0, 0, 0,
     KOP_BRAK_ROLE_SINTREL_PHY},
    {5, "Brak", KOP_MAKER_VENDOR_ID, 0x204A, 0x50003, 0, false, "10GBASE-T port with Sintrel PHY B", 0, 0,
     KOP_BRAK_ID_SECOND_GENERATION, KOP_BRAK_ROLE_SINTREL_PHY},
    // Module 7: 100G. The family code follows the shared code's MAC type (1 and 4: 0x70001, 2: 0x70002,
    // 3: 0x70003); MAC types 0 and 5 are not driven by the module.
    {7, "Halv", KOP_MAKER_VENDOR_ID, 0x1000, 0x70002, 0, false, "100G port", 2, KOP_HALV_ID_TABLE_MATCH},
    {7, "Halv", KOP_MAKER_VENDOR_ID, 0x1001, 0x70001, 0, false, "100G integrated port", 1,
     KOP_HALV_ID_TABLE_MATCH | KOP_HALV_ID_TABLE_MATCH2 | KOP_HALV_ID_NO_MODULE},
    {7, "Halv", KOP_MAKER_VENDOR_ID, 0x1002, 0x70003, 0, false, "100G port C", 3, KOP_HALV_ID_TABLE_MATCH},
    {7, "Halv", KOP_MAKER_VENDOR_ID, 0x1003, 0x70001, 0, false, "100G integrated port with sideband", 4,
     KOP_HALV_ID_TABLE_MATCH | KOP_HALV_ID_NO_MODULE},
    {7, "Halv", KOP_MAKER_VENDOR_ID, 0x1004, 0, 0, false, "100G early sample", 0, 0},
    {7, "Halv", KOP_MAKER_VENDOR_ID, 0x1005, 0, 0, false, "100G sideband-only controller", 5,
     KOP_HALV_ID_TABLE_MATCH | KOP_HALV_ID_NO_MODULE},
    {7, "Halv", KOP_MAKER_VENDOR_ID, 0x1006, 0x70001, 0, false, "100G integrated multi-port", 1,
     KOP_HALV_ID_MULTI_PORT | KOP_HALV_ID_TABLE_MATCH | KOP_HALV_ID_TABLE_MATCH2 | KOP_HALV_ID_NO_MODULE},
    {7, "Halv", KOP_MAKER_VENDOR_ID, 0x1007, 0x70001, 0, false, "100G integrated multi-port, switch per port", 1,
     KOP_HALV_ID_MULTI_PORT | KOP_HALV_ID_PER_PORT_SWITCH | KOP_HALV_ID_TABLE_MATCH | KOP_HALV_ID_TABLE_MATCH2 |
         KOP_HALV_ID_NO_MODULE},
    {7, "Halv", KOP_MAKER_VENDOR_ID, 0x1008, 0x70001, 0, false, "100G default device", 1,
     KOP_HALV_ID_DEFAULT_DEVICE | KOP_HALV_ID_TABLE_MATCH | KOP_HALV_ID_TABLE_MATCH2 | KOP_HALV_ID_NO_MODULE},
    // The two 100G models with a clock generation unit, SMA connectors and a GNSS receiver.
    {7, "Halv", KOP_MAKER_VENDOR_ID, 0x1009, 0x70002, 0, false, "100G port with clock unit", 2,
     KOP_HALV_ID_TABLE_MATCH},
    {7, "Halv", KOP_MAKER_VENDOR_ID, 0x100A, 0x70002, 0, false, "100G port with clock unit B", 2,
     KOP_HALV_ID_TABLE_MATCH},
    // Module 8: the maker's simulated device.
    {8, "Halvx", KOP_MAKER_VENDOR_ID, 0x3800, 0x80001, 0, false, "Module 8 simulated device"},
    // Module 9.
    {9, "Tolm", KOP_MAKER_VENDOR_ID, 0x3900, 0x90001, 0, false, "Module 9 device"},
};

// A 100G device ID with some of its subsystem device IDs.
struct KOP_HALV_SUBSYSTEM_ROW {
    uint16_t DeviceId;
    uint16_t SubsystemIds[6];
    uint8_t SubsystemCount;
};

// The 100G models whose clock generation unit may be configured: a device ID with its subsystem
// device IDs (the first model has two, the second three).
inline constexpr KOP_HALV_SUBSYSTEM_ROW KOP_HALV_CGU_MODELS[2] = {
    {0x1009, {0x0010, 0x0011}, 2},
    {0x100A, {0x0020, 0x0021, 0x0022}, 3},
};

// The (device ID, subsystem device ID) pairs the 100G shared code's halv_subdevice_table_match
// tests: two device IDs, the first with three subsystem device IDs, the second with six.
inline constexpr KOP_HALV_SUBSYSTEM_ROW KOP_HALV_SUBDEVICE_TABLE[2] = {
    {0x1000, {0x0001, 0x0002, 0x0003}, 3},
    {0x1006, {0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006}, 6},
};

// Functions of the maker that no adapter module drives (evaluation boards, blank or recovery
// NVMs); only the generic branding table names them.
inline constexpr uint16_t Global_KopGenericDeviceIds[] = {0x0F00, 0x0F01, 0x0F02, 0x0F03, 0x0F04};

// Number of rows of a module (all rows, or only its special devices).
constexpr size_t KopDeviceIdCount(uint16_t module, bool special_only = false) {
    size_t count = 0;
    for (const auto& row : Global_KopDeviceIdTable) {
        if (row.Module == module && (!special_only || row.Special)) ++count;
    }
    return count;
}

// The rows of a module in table order (only its special devices when asked).
template <uint16_t Module, bool SpecialOnly = false>
constexpr std::array<KOP_DEVICE_ID_ROW, KopDeviceIdCount(Module, SpecialOnly)> KopDeviceIdsOfModule() {
    std::array<KOP_DEVICE_ID_ROW, KopDeviceIdCount(Module, SpecialOnly)> rows{};
    size_t next = 0;
    for (const auto& row : Global_KopDeviceIdTable) {
        if (row.Module == Module && (!SpecialOnly || row.Special)) rows[next++] = row;
    }
    return rows;
}

// The row of a vendor and device ID, or null.
constexpr const KOP_DEVICE_ID_ROW* KopFindDeviceIdRow(uint16_t vendor_id, uint16_t device_id) {
    for (const auto& row : Global_KopDeviceIdTable) {
        if (row.VendorId == vendor_id && row.DeviceId == device_id) return &row;
    }
    return nullptr;
}

namespace kop_device_ids_detail {
constexpr bool RowsAreUnique() {
    constexpr size_t n = sizeof(Global_KopDeviceIdTable) / sizeof(Global_KopDeviceIdTable[0]);
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            if (Global_KopDeviceIdTable[i].VendorId == Global_KopDeviceIdTable[j].VendorId &&
                Global_KopDeviceIdTable[i].DeviceId == Global_KopDeviceIdTable[j].DeviceId) {
                return false;
            }
        }
    }
    return true;
}
}  // namespace kop_device_ids_detail
static_assert(kop_device_ids_detail::RowsAreUnique(), "a vendor and device ID pair names one device");

// The five device IDs that KopIsQuirkDeviceId recognises.
inline constexpr uint16_t Global_KopQuirkDeviceIds[5] = {0x1F00, 0x1F01, 0x1F02, 0x1F03, 0x1F04};
