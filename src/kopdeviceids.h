// The PCI identities of the adapter families: the maker's vendor IDs and every family's device
// IDs, in one table that the adapter modules and the emulated device models both read.
#pragma once

#include <algorithm>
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
    // 10G family (module 3): the shared code's MAC type (1-13) and the KOP_DRAVO_ROLE_* device groups.
    uint8_t DravoMacType;
    uint32_t DravoRoles;
    // Gigabit family (module 0): the shared code's MAC type (1-40; 0 for an ID the module replaces
    // before the lookup) and the KOP_TAMB_ROLE_* device groups.
    uint8_t MellMacType;
    uint32_t TambRoles;
};

// Device groups of the gigabit family: sets of device IDs that select a behaviour of the shared
// code, the module or the model. The gigabit family's MAC-type table is its rows with a MellMacType;
// the MacType column holds the module's MAC id.
constexpr uint32_t KOP_TAMB_ROLE_SUBSTITUTED = 0x0001;      // replaced by its KOP_TAMB_SUBSTITUTES entry before the lookup
constexpr uint32_t KOP_TAMB_ROLE_SPECIAL_SETUP = 0x0002;    // the device of the shared code's special set-up
constexpr uint32_t KOP_TAMB_ROLE_VF = 0x0004;               // a virtual function
constexpr uint32_t KOP_TAMB_ROLE_ONE_QUEUE = 0x0008;        // one transmit and one receive queue
constexpr uint32_t KOP_TAMB_ROLE_MEDIA_FIBER = 0x0010;      // fibre port (tula, rimba, dromi)
constexpr uint32_t KOP_TAMB_ROLE_MEDIA_SERDES = 0x0020;     // internal SerDes port (tula, dromi, tovremlan)
constexpr uint32_t KOP_TAMB_ROLE_CTRL_EXT_0x20000 = 0x0040; // tula hardware init sets CTRL_EXT bit 0x20000
constexpr uint32_t KOP_TAMB_ROLE_FPGA_BOARD = 0x0080;       // FPGA evaluation platform (chipset LAN: bit 0 of the ID ignored)
constexpr uint32_t KOP_TAMB_ROLE_PHY_TUNING = 0x00100000;     // chipset LAN: PHY tuning writes after a PHY reset
constexpr uint32_t KOP_TAMB_ROLE_K1_PLL = 0x00200000;         // chipset LAN: K1/PLL workaround at link up, feature bit 8 off before sleep
constexpr uint32_t KOP_TAMB_ROLE_SW_CONFIG_BIT0 = 0x00400000; // chipset LAN: extended PHY configuration enabled by feature bit 0
// Single devices with a rule of their own in the module.
constexpr uint32_t KOP_TAMB_ROLE_BACKPLANE_2500 = 0x01000000;  // MAC id 69's 2.5 Gb/s backplane variant
constexpr uint32_t KOP_TAMB_ROLE_BACKPLANE_1000 = 0x02000000;  // MAC id 69's 1 Gb/s backplane variant
constexpr uint32_t KOP_TAMB_ROLE_RX_CTRL_BIT12 = 0x04000000;   // the receive unit switch clears bit 12 of 0x2814
constexpr uint32_t KOP_TAMB_ROLE_EXT_LOOP_LINK = 0x08000000;   // 1 Gb/s external loopback by a plain link reset
constexpr uint32_t KOP_TAMB_ROLE_FPGA_PHY_LOOP = 0x10000000;   // the FPGA emulation platform that keeps PHY loopback
constexpr uint32_t KOP_TAMB_ROLE_FPGA_100M = 0x20000000;       // the FPGA platform whose PHY loopback runs externally at 100 Mb/s
constexpr uint32_t KOP_TAMB_ROLE_SGMII_NO_FLUSH = 0x40000000;  // the brindo SGMII board whose reset skips the write flush
constexpr uint32_t KOP_TAMB_ROLE_WHOLE_IMAGE = 0x80000000;     // yelk/frusk boards whose flash takes whole images only (no modules)

// Gigabit devices the diagnostics tell apart.
constexpr uint32_t KOP_TAMB_ROLE_DIAG_EXT_LOOPBACK = 0x0100;    // lists External Loopback and TDR whatever its media
constexpr uint32_t KOP_TAMB_ROLE_DIAG_OMV = 0x0200;             // lists OMV when its NVM is in flash and asks for it
constexpr uint32_t KOP_TAMB_ROLE_DIAG_RESET_ROWS = 0x0400;      // the reset-value test checks the wake-up rows
constexpr uint32_t KOP_TAMB_ROLE_DIAG_RESET_ROWS_NO_FLASH = 0x0800;  // the same on a flashless Yelk port with 0x5B78 bit 7
constexpr uint32_t KOP_TAMB_ROLE_DIAG_CIRCUIT_BREAKER = 0x00080000;  // brindo board whose circuit breaker is always there (and slow)

// The two gigabit device IDs that stand for another before the MAC-type lookup.
struct KOP_TAMB_SUBSTITUTE {
    uint16_t DeviceId;
    uint16_t Substitute;
};
inline constexpr KOP_TAMB_SUBSTITUTE KOP_TAMB_SUBSTITUTES[2] = {{0x0A50, 0x0A1F}, {0x0A51, 0x0A0F}};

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

// Device groups of the 10G family: sets of device IDs that select a behaviour of the shared code or
// of the module. The 10G family's table is its rows with a DravoMacType; the MacType column holds the
// family code (every VF 0x30064).
constexpr uint32_t KOP_DRAVO_ROLE_FPGA = 0x00000001;                   // FPGA platform of its generation
constexpr uint32_t KOP_DRAVO_ROLE_VF_TEST = 0x00000002;                // a VF that the module's VF test names
// Media of the older generations' device tables (fiber, copper, backplane, QSFP fiber, fiber
// that runs at 1 and 10 Gb/s, CX4).
constexpr uint32_t KOP_DRAVO_ROLE_MEDIA_FIBER = 0x00000004;
constexpr uint32_t KOP_DRAVO_ROLE_MEDIA_COPPER = 0x00000008;
constexpr uint32_t KOP_DRAVO_ROLE_MEDIA_BACKPLANE = 0x00000010;
constexpr uint32_t KOP_DRAVO_ROLE_MEDIA_QSFP = 0x00000020;             // also the QSFP port of the PHY set-up
constexpr uint32_t KOP_DRAVO_ROLE_MEDIA_MULTISPEED_FIBER = 0x00000040;
constexpr uint32_t KOP_DRAVO_ROLE_MEDIA_CX4 = 0x00000080;
// The physical layer a port reports whatever the link mode says: 10GBASE-SR, SFP+ direct
// attach, 10GBASE-LR.
constexpr uint32_t KOP_DRAVO_ROLE_PHY_LAYER_SR = 0x00000100;
constexpr uint32_t KOP_DRAVO_ROLE_PHY_LAYER_DA = 0x00000200;
constexpr uint32_t KOP_DRAVO_ROLE_PHY_LAYER_LR = 0x00000400;
constexpr uint32_t KOP_DRAVO_ROLE_LINK_CONFIRM_PHY = 0x00000800;       // link up confirmed through the PHY
constexpr uint32_t KOP_DRAVO_ROLE_SFP_TYPE0_REFUSED = 0x00001000;      // module type 0 has no init sequence
// Flow-control auto-negotiation: refused on these fiber ports, offered on these copper ports,
// refused on this backplane port.
constexpr uint32_t KOP_DRAVO_ROLE_NO_FIBER_FC_AUTONEG = 0x00002000;
constexpr uint32_t KOP_DRAVO_ROLE_COPPER_FC_AUTONEG = 0x00004000;
constexpr uint32_t KOP_DRAVO_ROLE_NO_BACKPLANE_FC_AUTONEG = 0x00008000;
constexpr uint32_t KOP_DRAVO_ROLE_SPEED_10M = 0x00010000;              // link speed field 0 means 10 Mb/s
constexpr uint32_t KOP_DRAVO_ROLE_LAN_PORT_IS_FUNCTION = 0x00020000;   // the LAN port is the PCI function
constexpr uint32_t KOP_DRAVO_ROLE_BYPASS = 0x00040000;                 // bypass adapter (function 0 drives it)
constexpr uint32_t KOP_DRAVO_ROLE_CORTINA_PHY = 0x00080000;            // external Cortina PHY
constexpr uint32_t KOP_DRAVO_ROLE_AQUANTIA_PHY = 0x00100000;           // external Aquantia PHY (10GBASE-T)
constexpr uint32_t KOP_DRAVO_ROLE_ONE_GIG_COPPER = 0x00200000;         // one-gigabit copper with overheating check
constexpr uint32_t KOP_DRAVO_ROLE_INSTANCE_ID_EEPROM = 0x00400000;     // bus instance ID from an EEPROM word
constexpr uint32_t KOP_DRAVO_ROLE_PHY_OVERTEMP_ALARM = 0x00800000;     // the copper PHY's temperature alarm is read
constexpr uint32_t KOP_DRAVO_ROLE_LED1_BLINK = 0x01000000;             // LED 1 is the one blinked
// Loopback port kinds: the embedded a variant's KR, SFP and SGMII ports, the nerit SFP and XAUI ports.
constexpr uint32_t KOP_DRAVO_ROLE_LOOPBACK_KR = 0x02000000;
constexpr uint32_t KOP_DRAVO_ROLE_LOOPBACK_SFP = 0x04000000;
constexpr uint32_t KOP_DRAVO_ROLE_LOOPBACK_SGMII = 0x08000000;
constexpr uint32_t KOP_DRAVO_ROLE_NERIT_LOOPBACK_SFP = 0x10000000;
constexpr uint32_t KOP_DRAVO_ROLE_NERIT_LOOPBACK_XAUI = 0x20000000;
constexpr uint32_t KOP_DRAVO_ROLE_VF_OF_PARENT = 0x40000000;           // the VF ID a nerit or Tovik PF's VFs carry

// The device designs of the embedded Sarvo variants, one device ID each.
constexpr uint16_t KOP_DRAVO_DEVICE_X_KR = 0x3070;
constexpr uint16_t KOP_DRAVO_DEVICE_X_KR2 = 0x3071;
constexpr uint16_t KOP_DRAVO_DEVICE_X_KX4 = 0x3072;
constexpr uint16_t KOP_DRAVO_DEVICE_X_XFI = 0x3073;
constexpr uint16_t KOP_DRAVO_DEVICE_X_SFP = 0x3074;
constexpr uint16_t KOP_DRAVO_DEVICE_X_10G_T = 0x3075;
constexpr uint16_t KOP_DRAVO_DEVICE_X_1G_T = 0x3076;
constexpr uint16_t KOP_DRAVO_DEVICE_A_KR = 0x3080;
constexpr uint16_t KOP_DRAVO_DEVICE_A_KR_L = 0x3081;
constexpr uint16_t KOP_DRAVO_DEVICE_A_SFP_N = 0x3082;
constexpr uint16_t KOP_DRAVO_DEVICE_A_SFP = 0x3083;
constexpr uint16_t KOP_DRAVO_DEVICE_A_SGMII = 0x3084;
constexpr uint16_t KOP_DRAVO_DEVICE_A_SGMII_L = 0x3085;
constexpr uint16_t KOP_DRAVO_DEVICE_A_10G_T = 0x3086;
constexpr uint16_t KOP_DRAVO_DEVICE_A_QSFP = 0x3087;
constexpr uint16_t KOP_DRAVO_DEVICE_A_QSFP_N = 0x3088;
constexpr uint16_t KOP_DRAVO_DEVICE_A_1G_T = 0x3089;
constexpr uint16_t KOP_DRAVO_DEVICE_A_1G_T_L = 0x308A;
// Devices the 10G diagnostics' list of supported tests names: the one that lists the external
// loopback test, the two that do not list the time-sync test, and the pair (lower member, the upper
// differs in bit 0) that lists the PHY loopback test last.
constexpr uint16_t KOP_DRAVO_DEVICE_DIAG_EXTERNAL_LOOPBACK = KOP_DRAVO_DEVICE_A_QSFP;
constexpr uint16_t KOP_DRAVO_DEVICE_DIAG_NO_TIME_SYNC[] = {KOP_DRAVO_DEVICE_X_1G_T, KOP_DRAVO_DEVICE_A_1G_T};
constexpr uint16_t KOP_DRAVO_DEVICE_DIAG_PHY_LOOPBACK_PAIR = KOP_DRAVO_DEVICE_A_SGMII;
// Devices of the 10G diagnostics' alarm checks: the copper device whose PHY alarm reports over-
// temperature, and the copper device with an on-board fan.
constexpr uint16_t KOP_DRAVO_DEVICE_DIAG_OVERTEMP = 0x302D;
constexpr uint16_t KOP_DRAVO_DEVICE_DIAG_FAN = 0x3016;

// The maker's IEEE OUI as a pluggable module's EEPROM carries it (bytes in wire order, compared as
// byte0 << 24 | byte1 << 16 | byte2 << 8). A value not known to belong to any maker.
constexpr uint32_t KOP_DRAVO_MAKER_OUI = 0x7A4E5100;  // 7A-4E-51
// First word of every valid 10G EEPROM protected block of kind 0x1000.
constexpr uint16_t KOP_DRAVO_PROTECTED_BLOCK_SIGNATURE = 0x5D7A;

// Rows of one module stay together; the fast-Ethernet rows are in the order of that family's
// device table (stand-alone controllers, then integrated ones by chipset generation).
inline constexpr KOP_DEVICE_ID_ROW Global_KopDeviceIdTable[] = {
    // Module 0: gigabit. One row per MAC type (0x0A00 + type; the tula rows are copper ports), then
    // the IDs the family tells apart: the two replaced IDs, the special set-up device, the second
    // ID of each VF type, the one-queue devices and the tula fibre, SerDes and CTRL_EXT-bit ports.
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A01, 1, 0, false, "Gigabit oket", 0, 0, 0, 0, 0, 0, 1, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A02, 3, 0, false, "Gigabit rimba", 0, 0, 0, 0, 0, 0, 2, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A03, 6, 0, false, "Gigabit sevo", 0, 0, 0, 0, 0, 0, 3, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A04, 7, 0, false, "Gigabit tula copper", 0, 0, 0, 0, 0, 0, 4, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A05, 8, 0, false, "Gigabit tula rev 3 copper", 0, 0, 0, 0, 0, 0, 5, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A82, 8, 0, false, "Gigabit tula rev 3 receive variant", 0, 0, 0, 0, 0, 0, 5, KOP_TAMB_ROLE_RX_CTRL_BIT12},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A83, 8, 0, false, "Gigabit tula rev 3 loopback board", 0, 0, 0, 0, 0, 0, 5, KOP_TAMB_ROLE_EXT_LOOP_LINK},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A06, 8, 0, false, "Gigabit gantu copper", 0, 0, 0, 0, 0, 0, 6, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A07, 8, 0, false, "Gigabit yorl copper", 0, 0, 0, 0, 0, 0, 7, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A08, 8, 0, false, "Gigabit yorl B copper", 0, 0, 0, 0, 0, 0, 8, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A09, 11, 0, false, "Gigabit parv", 0, 0, 0, 0, 0, 0, 9, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A0A, 11, 0, false, "Gigabit parv B", 0, 0, 0, 0, 0, 0, 10, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A0B, 13, 0, false, "Gigabit fesk", 0, 0, 0, 0, 0, 0, 11, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A0C, 13, 0, false, "Gigabit fesk B", 0, 0, 0, 0, 0, 0, 12, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A0D, 20, 0, false, "Gigabit dromi", 0, 0, 0, 0, 0, 0, 13, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A0E, 20, 0, false, "Gigabit pelvo", 0, 0, 0, 0, 0, 0, 14, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A0F, 30, 0, false, "Gigabit nuvet", 0, 0, 0, 0, 0, 0, 15, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A10, 31, 0, false, "Gigabit kesso", 0, 0, 0, 0, 0, 0, 16, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A11, 31, 0, false, "Gigabit corla", 0, 0, 0, 0, 0, 0, 17, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A12, 40, 0, false, "Gigabit tovremlan", 0, 0, 0, 0, 0, 0, 18, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A13, 50, 0, false, "Gigabit mokvlan", 0, 0, 0, 0, 0, 0, 19, KOP_TAMB_ROLE_SW_CONFIG_BIT0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A14, 51, 0, false, "Gigabit mokwlan", 0, 0, 0, 0, 0, 0, 20, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A15, 52, 0, false, "Gigabit moktlan", 0, 0, 0, 0, 0, 0, 21, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A16, 53, 0, false, "Gigabit gormlan", 0, 0, 0, 0, 0, 0, 22, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A17, 54, 0, false, "Gigabit gormblan", 0, 0, 0, 0, 0, 0, 23, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A18, 55, 0, false, "Gigabit gorm wob", 0, 0, 0, 0, 0, 0, 24, KOP_TAMB_ROLE_K1_PLL},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A19, 57, 0, false, "Gigabit gorm kex", 0, 0, 0, 0, 0, 0, 25, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A1A, 58, 0, false, "Gigabit gorm tarv", 0, 0, 0, 0, 0, 0, 26, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A1B, 59, 0, false, "Gigabit gorm brel", 0, 0, 0, 0, 0, 0, 27, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A1C, 60, 0, false, "Gigabit gorm sond", 0, 0, 0, 0, 0, 0, 28, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A1D, 61, 0, false, "Gigabit gorm hask", 0, 0, 0, 0, 0, 0, 29, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A1E, 62, 0, false, "Gigabit gorm pirl", 0, 0, 0, 0, 0, 0, 30, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A1F, 63, 0, false, "Gigabit brindo", 0, 0, 0, 0, 0, 0, 31, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A20, 64, 0, false, "Gigabit zaltu", 0, 0, 0, 0, 0, 0, 32, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A21, 66, 0, false, "Gigabit hespa", 0, 0, 0, 0, 0, 0, 33, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A22, 67, 0, false, "Gigabit pondo", 0, 0, 0, 0, 0, 0, 34, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A23, 69, 0, false, "Gigabit ploda", 0, 0, 0, 0, 0, 0, 35, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A80, 69, 0, false, "Gigabit ploda 2.5G backplane", 0, 0, 0, 0, 0, 0, 35, KOP_TAMB_ROLE_BACKPLANE_2500},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A81, 69, 0, false, "Gigabit ploda 1G backplane", 0, 0, 0, 0, 0, 0, 35, KOP_TAMB_ROLE_BACKPLANE_1000},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A24, 70, 0, false, "Gigabit yelk", 0, 0, 0, 0, 0, 0, 36, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A84, 63, 0, false, "Gigabit brindo FPGA emulation platform", 0, 0, 0, 0, 0, 0, 31,
     KOP_TAMB_ROLE_FPGA_BOARD | KOP_TAMB_ROLE_FPGA_PHY_LOOP},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A85, 64, 0, false, "Gigabit zaltu FPGA platform", 0, 0, 0, 0, 0, 0, 32,
     KOP_TAMB_ROLE_FPGA_BOARD | KOP_TAMB_ROLE_FPGA_100M},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A86, 66, 0, false, "Gigabit hespa FPGA platform", 0, 0, 0, 0, 0, 0, 33, KOP_TAMB_ROLE_FPGA_BOARD},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A87, 67, 0, false, "Gigabit pondo FPGA platform", 0, 0, 0, 0, 0, 0, 34, KOP_TAMB_ROLE_FPGA_BOARD},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A88, 69, 0, false, "Gigabit ploda FPGA platform", 0, 0, 0, 0, 0, 0, 35, KOP_TAMB_ROLE_FPGA_BOARD},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A89, 70, 0, false, "Gigabit yelk FPGA platform", 0, 0, 0, 0, 0, 0, 36, KOP_TAMB_ROLE_FPGA_BOARD},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A8A, 66, 0, false, "Gigabit hespa SGMII board", 0, 0, 0, 0, 0, 0, 33, KOP_TAMB_ROLE_SGMII_NO_FLUSH},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A25, 71, 0, false, "Gigabit tebb", 0, 0, 0, 0, 0, 0, 37, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A26, 72, 0, false, "Gigabit frusk", 0, 0, 0, 0, 0, 0, 38, 0},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A8B, 70, 0, false, "Gigabit yelk whole-image flash", 0, 0, 0, 0, 0, 0, 36, KOP_TAMB_ROLE_WHOLE_IMAGE},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A8C, 72, 0, false, "Gigabit frusk whole-image flash", 0, 0, 0, 0, 0, 0, 38, KOP_TAMB_ROLE_WHOLE_IMAGE},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A27, 65, 0, false, "Gigabit brindo VF", 0, 0, 0, 0, 0, 0, 39, KOP_TAMB_ROLE_VF},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A28, 68, 0, false, "Gigabit zaltu VF", 0, 0, 0, 0, 0, 0, 40, KOP_TAMB_ROLE_VF},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A50, 63, 0, false, "Gigabit brindo (replaced ID)", 0, 0, 0, 0, 0, 0, 0, KOP_TAMB_ROLE_SUBSTITUTED},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A51, 30, 0, false, "Gigabit nuvet (replaced ID)", 0, 0, 0, 0, 0, 0, 0, KOP_TAMB_ROLE_SUBSTITUTED},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A52, 6, 0, false, "Gigabit sevo special set-up", 0, 0, 0, 0, 0, 0, 3, KOP_TAMB_ROLE_SPECIAL_SETUP},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A57, 65, 0, false, "Gigabit brindo VF B", 0, 0, 0, 0, 0, 0, 39, KOP_TAMB_ROLE_VF},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A58, 68, 0, false, "Gigabit zaltu VF B", 0, 0, 0, 0, 0, 0, 40, KOP_TAMB_ROLE_VF},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A60, 20, 0, false, "Gigabit dromi one queue", 0, 0, 0, 0, 0, 0, 13, KOP_TAMB_ROLE_ONE_QUEUE},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A61, 31, 0, false, "Gigabit kesso one queue", 0, 0, 0, 0, 0, 0, 16, KOP_TAMB_ROLE_ONE_QUEUE},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A62, 53, 0, false, "Gigabit gormlan one queue", 0, 0, 0, 0, 0, 0, 22, KOP_TAMB_ROLE_ONE_QUEUE | KOP_TAMB_ROLE_PHY_TUNING},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A63, 57, 0, false, "Gigabit gorm kex one queue", 0, 0, 0, 0, 0, 0, 25, KOP_TAMB_ROLE_ONE_QUEUE},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A64, 62, 0, false, "Gigabit gorm pirl FPGA board", 0, 0, 0, 0, 0, 0, 30, KOP_TAMB_ROLE_FPGA_BOARD},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A42, 3, 0, false, "Gigabit rimba fibre", 0, 0, 0, 0, 0, 0, 2, KOP_TAMB_ROLE_MEDIA_FIBER},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A43, 6, 0, false, "Gigabit sevo fibre", 0, 0, 0, 0, 0, 0, 3, KOP_TAMB_ROLE_MEDIA_FIBER},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A44, 7, 0, false, "Gigabit tula fibre", 0, 0, 0, 0, 0, 0, 4, KOP_TAMB_ROLE_MEDIA_FIBER},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A45, 8, 0, false, "Gigabit tula rev 3 fibre", 0, 0, 0, 0, 0, 0, 5, KOP_TAMB_ROLE_MEDIA_FIBER},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A46, 8, 0, false, "Gigabit gantu fibre", 0, 0, 0, 0, 0, 0, 6, KOP_TAMB_ROLE_MEDIA_FIBER},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A47, 8, 0, false, "Gigabit yorl fibre", 0, 0, 0, 0, 0, 0, 7, KOP_TAMB_ROLE_MEDIA_FIBER},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A48, 8, 0, false, "Gigabit yorl B fibre", 0, 0, 0, 0, 0, 0, 8, KOP_TAMB_ROLE_MEDIA_FIBER},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A4C, 8, 0, false, "Gigabit gantu copper CTRL_EXT", 0, 0, 0, 0, 0, 0, 6, KOP_TAMB_ROLE_CTRL_EXT_0x20000},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A4D, 8, 0, false, "Gigabit yorl B copper CTRL_EXT", 0, 0, 0, 0, 0, 0, 8, KOP_TAMB_ROLE_CTRL_EXT_0x20000},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A4E, 8, 0, false, "Gigabit gantu SerDes", 0, 0, 0, 0, 0, 0, 6, KOP_TAMB_ROLE_MEDIA_SERDES},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A68, 20, 0, false, "Gigabit dromi fibre", 0, 0, 0, 0, 0, 0, 13, KOP_TAMB_ROLE_MEDIA_FIBER},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A69, 20, 0, false, "Gigabit dromi SerDes", 0, 0, 0, 0, 0, 0, 13, KOP_TAMB_ROLE_MEDIA_SERDES},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A6A, 20, 0, false, "Gigabit pelvo SerDes", 0, 0, 0, 0, 0, 0, 14, KOP_TAMB_ROLE_MEDIA_SERDES},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A6B, 31, 0, false, "Gigabit kesso FPGA", 0, 0, 0, 0, 0, 0, 16, KOP_TAMB_ROLE_FPGA_BOARD},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A6C, 40, 0, false, "Gigabit tovremlan SerDes", 0, 0, 0, 0, 0, 0, 18, KOP_TAMB_ROLE_MEDIA_SERDES},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A4F, 8, 0, false, "Gigabit yorl B SerDes", 0, 0, 0, 0, 0, 0, 8, KOP_TAMB_ROLE_MEDIA_SERDES},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A8D, 3, 0, false, "Gigabit rimba loopback board", 0, 0, 0, 0, 0, 0, 2, KOP_TAMB_ROLE_DIAG_EXT_LOOPBACK},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A8E, 31, 0, false, "Gigabit kesso OMV board", 0, 0, 0, 0, 0, 0, 16, KOP_TAMB_ROLE_DIAG_OMV},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A8F, 71, 0, false, "Gigabit tebb wake-up board", 0, 0, 0, 0, 0, 0, 37, KOP_TAMB_ROLE_DIAG_RESET_ROWS},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A90, 70, 0, false, "Gigabit yelk flashless wake-up board", 0, 0, 0, 0, 0, 0, 36, KOP_TAMB_ROLE_DIAG_RESET_ROWS_NO_FLASH},
    {0, "Tamb", KOP_MAKER_VENDOR_ID, 0x0A9A, 63, 0, false, "Gigabit brindo circuit-breaker board", 0, 0, 0, 0, 0, 0, 31, KOP_TAMB_ROLE_DIAG_CIRCUIT_BREAKER},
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
    // Module 3: 10G, by generation: olvan, nerit (the nerit bypass device is the first of the
    // module's special pair), Tovik (the Tovik bypass device the second), Sarvo, the embedded
    // variants x and a, Ruvik; each generation's VFs after its PFs.
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3010, 0x30001, 0, false, "10G olvan fiber SR", 0, 0, 0, 0, 1,
     KOP_DRAVO_ROLE_MEDIA_FIBER | KOP_DRAVO_ROLE_PHY_LAYER_SR},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3011, 0x30001, 0, false, "10G olvan fiber SR dual port", 0, 0, 0, 0, 1,
     KOP_DRAVO_ROLE_MEDIA_FIBER | KOP_DRAVO_ROLE_PHY_LAYER_SR},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3012, 0x30001, 0, false, "10G olvan fiber SR B", 0, 0, 0, 0, 1,
     KOP_DRAVO_ROLE_MEDIA_FIBER | KOP_DRAVO_ROLE_PHY_LAYER_SR},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3013, 0x30001, 0, false, "10G olvan fiber LR", 0, 0, 0, 0, 1,
     KOP_DRAVO_ROLE_MEDIA_FIBER | KOP_DRAVO_ROLE_PHY_LAYER_LR},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3014, 0x30001, 0, false, "10G olvan SFP+", 0, 0, 0, 0, 1,
     KOP_DRAVO_ROLE_MEDIA_FIBER | KOP_DRAVO_ROLE_SFP_TYPE0_REFUSED},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3015, 0x30001, 0, false, "10G olvan SFP+ direct attach", 0, 0, 0, 0, 1,
     KOP_DRAVO_ROLE_MEDIA_FIBER | KOP_DRAVO_ROLE_PHY_LAYER_DA},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3016, 0x30001, 0, false, "10G olvan copper", 0, 0, 0, 0, 1,
     KOP_DRAVO_ROLE_MEDIA_COPPER | KOP_DRAVO_ROLE_LINK_CONFIRM_PHY | KOP_DRAVO_ROLE_COPPER_FC_AUTONEG},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3017, 0x30001, 0, false, "10G olvan copper B", 0, 0, 0, 0, 1,
     KOP_DRAVO_ROLE_MEDIA_COPPER | KOP_DRAVO_ROLE_COPPER_FC_AUTONEG},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3018, 0x30001, 0, false, "10G olvan backplane", 0, 0, 0, 0, 1,
     KOP_DRAVO_ROLE_MEDIA_BACKPLANE | KOP_DRAVO_ROLE_LAN_PORT_IS_FUNCTION},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3019, 0x30001, 0, false, "10G olvan backplane B", 0, 0, 0, 0, 1,
     KOP_DRAVO_ROLE_MEDIA_BACKPLANE | KOP_DRAVO_ROLE_LAN_PORT_IS_FUNCTION},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x301A, 0x30001, 0, false, "10G olvan CX4", 0, 0, 0, 0, 1,
     KOP_DRAVO_ROLE_MEDIA_CX4},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x301B, 0x30001, 0, false, "10G olvan CX4 dual port", 0, 0, 0, 0, 1,
     KOP_DRAVO_ROLE_MEDIA_CX4},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3002, 0x30002, 0, true, "10G nerit bypass", 0, 0, 0, 0, 2,
     KOP_DRAVO_ROLE_MEDIA_FIBER | KOP_DRAVO_ROLE_BYPASS},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3020, 0x30002, 0, false, "10G nerit KX4 backplane", 0, 0, 0, 0, 2,
     KOP_DRAVO_ROLE_MEDIA_BACKPLANE},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3021, 0x30002, 0, false, "10G nerit KX4 mezzanine", 0, 0, 0, 0, 2,
     KOP_DRAVO_ROLE_MEDIA_BACKPLANE},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3022, 0x30002, 0, false, "10G nerit KR backplane", 0, 0, 0, 0, 2,
     KOP_DRAVO_ROLE_MEDIA_BACKPLANE},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3023, 0x30002, 0, false, "10G nerit combined backplane", 0, 0, 0, 0, 2,
     KOP_DRAVO_ROLE_MEDIA_BACKPLANE},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3024, 0x30002, 0, false, "10G nerit backplane FCoE", 0, 0, 0, 0, 2,
     KOP_DRAVO_ROLE_MEDIA_BACKPLANE},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3025, 0x30002, 0, false, "10G nerit XAUI", 0, 0, 0, 0, 2,
     KOP_DRAVO_ROLE_MEDIA_BACKPLANE | KOP_DRAVO_ROLE_NERIT_LOOPBACK_XAUI},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3026, 0x30002, 0, false, "10G nerit backplane B", 0, 0, 0, 0, 2,
     KOP_DRAVO_ROLE_MEDIA_BACKPLANE},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3027, 0x30002, 0, false, "10G nerit SFP+", 0, 0, 0, 0, 2,
     KOP_DRAVO_ROLE_MEDIA_FIBER | KOP_DRAVO_ROLE_NERIT_LOOPBACK_SFP},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3028, 0x30002, 0, false, "10G nerit SFP+ dual port", 0, 0, 0, 0, 2,
     KOP_DRAVO_ROLE_MEDIA_FIBER},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3029, 0x30002, 0, false, "10G nerit SFP+ FCoE", 0, 0, 0, 0, 2,
     KOP_DRAVO_ROLE_MEDIA_FIBER},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x302A, 0x30002, 0, false, "10G nerit SFP+ embedded", 0, 0, 0, 0, 2,
     KOP_DRAVO_ROLE_MEDIA_FIBER},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x302B, 0x30002, 0, false, "10G nerit SFP+ B", 0, 0, 0, 0, 2,
     KOP_DRAVO_ROLE_MEDIA_FIBER},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x302C, 0x30002, 0, false, "10G nerit FPGA platform", 0, 0, 0, 0, 2,
     KOP_DRAVO_ROLE_MEDIA_FIBER | KOP_DRAVO_ROLE_FPGA},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x302D, 0x30002, 0, false, "10G nerit copper", 0, 0, 0, 0, 2,
     KOP_DRAVO_ROLE_MEDIA_COPPER | KOP_DRAVO_ROLE_PHY_OVERTEMP_ALARM | KOP_DRAVO_ROLE_COPPER_FC_AUTONEG},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x302E, 0x30002, 0, false, "10G nerit copper B", 0, 0, 0, 0, 2,
     KOP_DRAVO_ROLE_MEDIA_COPPER | KOP_DRAVO_ROLE_LED1_BLINK | KOP_DRAVO_ROLE_COPPER_FC_AUTONEG},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x302F, 0x30002, 0, false, "10G nerit QSFP+", 0, 0, 0, 0, 2,
     KOP_DRAVO_ROLE_MEDIA_QSFP},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3030, 0x30002, 0, false, "10G nerit multispeed fiber", 0, 0, 0, 0, 2,
     KOP_DRAVO_ROLE_MEDIA_MULTISPEED_FIBER},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3031, 0x30002, 0, false, "10G nerit CX4", 0, 0, 0, 0, 2,
     KOP_DRAVO_ROLE_MEDIA_CX4},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3032, 0x30002, 0, false, "10G nerit port", 0, 0, 0, 0, 2,
     0},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3038, 0x30064, 0, false, "10G nerit VF", 0, 0, 0, 0, 3,
     KOP_DRAVO_ROLE_VF_TEST | KOP_DRAVO_ROLE_VF_OF_PARENT},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3039, 0x30064, 0, false, "10G nerit VF B", 0, 0, 0, 0, 3,
     KOP_DRAVO_ROLE_VF_TEST},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3003, 0x30003, 0, true, "10G Tovik bypass", 0, 0, 0, 0, 4,
     KOP_DRAVO_ROLE_BYPASS},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3040, 0x30003, 0, false, "10G Tovik copper", 0, 0, 0, 0, 4,
     KOP_DRAVO_ROLE_COPPER_FC_AUTONEG},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3041, 0x30003, 0, false, "10G Tovik copper B", 0, 0, 0, 0, 4,
     KOP_DRAVO_ROLE_COPPER_FC_AUTONEG},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3042, 0x30003, 0, false, "10G Tovik SFP+", 0, 0, 0, 0, 4,
     0},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3043, 0x30003, 0, false, "10G Tovik FPGA platform", 0, 0, 0, 0, 4,
     KOP_DRAVO_ROLE_FPGA},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3048, 0x30064, 0, false, "10G Tovik VF", 0, 0, 0, 0, 5,
     KOP_DRAVO_ROLE_VF_TEST | KOP_DRAVO_ROLE_VF_OF_PARENT},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3049, 0x30064, 0, false, "10G Tovik VF B", 0, 0, 0, 0, 5,
     KOP_DRAVO_ROLE_VF_TEST},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3060, 0x30004, 0, false, "10G Sarvo copper", 0, 0, 0, 0, 6,
     KOP_DRAVO_ROLE_COPPER_FC_AUTONEG},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3061, 0x30004, 0, false, "10G Sarvo copper B", 0, 0, 0, 0, 6,
     KOP_DRAVO_ROLE_COPPER_FC_AUTONEG},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3062, 0x30004, 0, false, "10G Sarvo SFP+", 0, 0, 0, 0, 6,
     0},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3063, 0x30004, 0, false, "10G Sarvo FPGA platform", 0, 0, 0, 0, 6,
     KOP_DRAVO_ROLE_FPGA},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3068, 0x30064, 0, false, "10G Sarvo VF", 0, 0, 0, 0, 9,
     KOP_DRAVO_ROLE_VF_TEST},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3069, 0x30064, 0, false, "10G Sarvo VF B", 0, 0, 0, 0, 9,
     KOP_DRAVO_ROLE_VF_TEST},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3070, 0x30005, 0, false, "10G embedded x KR backplane", 0, 0, 0, 0, 7,
     0},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3071, 0x30005, 0, false, "10G embedded x KR backplane B", 0, 0, 0, 0, 7,
     0},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3072, 0x30005, 0, false, "10G embedded x KX4 backplane", 0, 0, 0, 0, 7,
     0},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3073, 0x30005, 0, false, "10G embedded x XFI", 0, 0, 0, 0, 7,
     0},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3074, 0x30005, 0, false, "10G embedded x SFP+ with retimer", 0, 0, 0, 0, 7,
     KOP_DRAVO_ROLE_CORTINA_PHY | KOP_DRAVO_ROLE_NO_FIBER_FC_AUTONEG},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3075, 0x30005, 0, false, "10G embedded x 10GBASE-T", 0, 0, 0, 0, 7,
     KOP_DRAVO_ROLE_AQUANTIA_PHY | KOP_DRAVO_ROLE_COPPER_FC_AUTONEG},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3076, 0x30005, 0, false, "10G embedded x 1G copper", 0, 0, 0, 0, 7,
     KOP_DRAVO_ROLE_COPPER_FC_AUTONEG},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3077, 0x30005, 0, false, "10G embedded x FPGA platform", 0, 0, 0, 0, 7,
     KOP_DRAVO_ROLE_FPGA},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3078, 0x30064, 0, false, "10G embedded x VF", 0, 0, 0, 0, 10,
     KOP_DRAVO_ROLE_VF_TEST},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3079, 0x30064, 0, false, "10G embedded x VF B", 0, 0, 0, 0, 10,
     KOP_DRAVO_ROLE_VF_TEST},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3080, 0x30006, 0, false, "10G embedded a KR backplane", 0, 0, 0, 0, 8,
     KOP_DRAVO_ROLE_LOOPBACK_KR},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3081, 0x30006, 0, false, "10G embedded a KR backplane 1G", 0, 0, 0, 0, 8,
     KOP_DRAVO_ROLE_LOOPBACK_KR | KOP_DRAVO_ROLE_NO_BACKPLANE_FC_AUTONEG},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3082, 0x30006, 0, false, "10G embedded a SFP+", 0, 0, 0, 0, 8,
     KOP_DRAVO_ROLE_LOOPBACK_SFP | KOP_DRAVO_ROLE_NO_FIBER_FC_AUTONEG},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3083, 0x30006, 0, false, "10G embedded a SFP+ with external PHY", 0, 0, 0, 0, 8,
     KOP_DRAVO_ROLE_CORTINA_PHY | KOP_DRAVO_ROLE_NO_FIBER_FC_AUTONEG},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3084, 0x30006, 0, false, "10G embedded a SGMII", 0, 0, 0, 0, 8,
     KOP_DRAVO_ROLE_LOOPBACK_SGMII},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3085, 0x30006, 0, false, "10G embedded a SGMII B", 0, 0, 0, 0, 8,
     KOP_DRAVO_ROLE_LOOPBACK_SGMII},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3086, 0x30006, 0, false, "10G embedded a 10GBASE-T", 0, 0, 0, 0, 8,
     KOP_DRAVO_ROLE_AQUANTIA_PHY | KOP_DRAVO_ROLE_COPPER_FC_AUTONEG},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3087, 0x30006, 0, false, "10G embedded a QSFP+", 0, 0, 0, 0, 8,
     KOP_DRAVO_ROLE_NO_FIBER_FC_AUTONEG},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3088, 0x30006, 0, false, "10G embedded a QSFP+ internal PHY", 0, 0, 0, 0, 8,
     KOP_DRAVO_ROLE_INSTANCE_ID_EEPROM},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3089, 0x30006, 0, false, "10G embedded a 1G copper", 0, 0, 0, 0, 8,
     KOP_DRAVO_ROLE_ONE_GIG_COPPER | KOP_DRAVO_ROLE_COPPER_FC_AUTONEG | KOP_DRAVO_ROLE_SPEED_10M},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x308A, 0x30006, 0, false, "10G embedded a 1G copper B", 0, 0, 0, 0, 8,
     KOP_DRAVO_ROLE_ONE_GIG_COPPER | KOP_DRAVO_ROLE_SPEED_10M},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x308B, 0x30006, 0, false, "10G embedded a FPGA platform", 0, 0, 0, 0, 8,
     KOP_DRAVO_ROLE_FPGA},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x308C, 0x30006, 0, false, "10G embedded a port", 0, 0, 0, 0, 8,
     0},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x308D, 0x30006, 0, false, "10G embedded a port B", 0, 0, 0, 0, 8,
     0},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3090, 0x30064, 0, false, "10G embedded a VF", 0, 0, 0, 0, 11,
     KOP_DRAVO_ROLE_VF_TEST},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x3091, 0x30064, 0, false, "10G embedded a VF B", 0, 0, 0, 0, 11,
     0},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x30A0, 0x30007, 0, false, "10G Ruvik backplane", 0, 0, 0, 0, 12,
     0},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x30A1, 0x30007, 0, false, "10G Ruvik SFP+", 0, 0, 0, 0, 12,
     0},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x30A2, 0x30007, 0, false, "10G Ruvik SFP+ B", 0, 0, 0, 0, 12,
     0},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x30A3, 0x30007, 0, false, "10G Ruvik 10GBASE-T", 0, 0, 0, 0, 12,
     0},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x30A4, 0x30007, 0, false, "10G Ruvik SGMII", 0, 0, 0, 0, 12,
     0},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x30A5, 0x30007, 0, false, "10G Ruvik FPGA platform", 0, 0, 0, 0, 12,
     KOP_DRAVO_ROLE_FPGA},
    {3, "Dravo", KOP_MAKER_VENDOR_ID, 0x30A8, 0x30064, 0, false, "10G Ruvik VF", 0, 0, 0, 0, 13,
     0},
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
    // Module 6: the switch chip's host interfaces: three PF device IDs and the VF's.
    {6, "Sorn", KOP_MAKER_VENDOR_ID, 0x3600, 0x60001, 0, false, "Switch PF"},
    {6, "Sorn", KOP_MAKER_VENDOR_ID, 0x3601, 0x60001, 0, false, "Switch PF B"},
    {6, "Sorn", KOP_MAKER_VENDOR_ID, 0x3602, 0x60001, 0, false, "Switch PF C"},
    {6, "Sorn", KOP_MAKER_VENDOR_ID, 0x3610, 0x60002, 0, false, "Switch VF"},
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

// No 10G device ID may be taken by a minor module's probe: module 1 compares device IDs without the
// vendor, modules 2, 8 and 9 under the maker's vendor ID.
namespace kop_device_ids_detail {
constexpr bool DravoIdsAreOwnDevices() {
    for (const auto& dravo : Global_KopDeviceIdTable) {
        if (dravo.Module != 3) continue;
        for (const auto& other : Global_KopDeviceIdTable) {
            const bool minor = other.Module == 1 || other.Module == 2 || other.Module == 8 || other.Module == 9;
            if (minor && other.DeviceId == dravo.DeviceId) return false;
        }
    }
    return true;
}
}  // namespace kop_device_ids_detail
static_assert(kop_device_ids_detail::DravoIdsAreOwnDevices(), "a 10G device ID is probed by a minor module");

// The gigabit rows keep clear of the generic and quirk IDs; a replaced ID is looked up as its
// substitute, which is a row of its own with a MAC type.
namespace kop_device_ids_detail {
constexpr bool TambIdsAreOwnDevices() {
    for (const auto& row : Global_KopDeviceIdTable) {
        if (row.Module != 0) continue;
        if ((row.DeviceId & 0xFF00) == 0x0F00 || (row.DeviceId & 0xFF00) == 0x1F00) return false;
        const bool substituted = (row.TambRoles & KOP_TAMB_ROLE_SUBSTITUTED) != 0;
        if (substituted == (row.MellMacType != 0)) return false;
    }
    for (const auto& pair : KOP_TAMB_SUBSTITUTES) {
        uint64_t from_mac = 0;
        uint64_t to_mac = 0;
        bool to_typed = false;
        for (const auto& row : Global_KopDeviceIdTable) {
            if (row.VendorId != KOP_MAKER_VENDOR_ID) continue;
            if (row.DeviceId == pair.DeviceId) from_mac = row.MacType;
            if (row.DeviceId == pair.Substitute) {
                to_mac = row.MacType;
                to_typed = row.MellMacType != 0;
            }
        }
        if (from_mac == 0 || from_mac != to_mac || !to_typed) return false;
    }
    return true;
}
}  // namespace kop_device_ids_detail
static_assert(kop_device_ids_detail::TambIdsAreOwnDevices(), "a gigabit row is misplaced");

// The five device IDs that KopIsQuirkDeviceId recognises.
inline constexpr uint16_t Global_KopQuirkDeviceIds[5] = {0x1F00, 0x1F01, 0x1F02, 0x1F03, 0x1F04};

// Fast-Ethernet boards and PHYs (module 1), for the module and the model alike.
// Mini PCI boards: 16 subsystem device IDs in three ranges (their expansion ROM is enabled for an
// open that asks for the PCI command register).
constexpr bool KopKorrIsMiniPciSubsystem(uint16_t subsystem_id) {
    return (subsystem_id >= 0x3A00 && subsystem_id <= 0x3A05) || (subsystem_id >= 0x3A20 && subsystem_id <= 0x3A24) ||
           (subsystem_id >= 0x3A40 && subsystem_id <= 0x3A44);
}
// The fibre board: its PHY sits at MDI address 0 and it runs 100 Mb/s full duplex only.
constexpr uint16_t KOP_KORR_FIBER_SUBSYSTEM_VENDOR = KOP_MAKER_VENDOR_ID;
constexpr uint16_t KOP_KORR_FIBER_SUBSYSTEM_ID = 0x3A80;
// PHY identifiers (register 2 << 16 | register 3): kind A (integrated controllers), B0, B1, B2.
constexpr uint32_t KOP_KORR_PHY_A1 = 0x7A4E0C10;
constexpr uint32_t KOP_KORR_PHY_A2 = 0x7A4E0C20;
constexpr uint32_t KOP_KORR_PHY_B0 = 0x7A4E0C30;
constexpr uint32_t KOP_KORR_PHY_B1 = 0x7A4E0C40;
constexpr uint32_t KOP_KORR_PHY_B2 = 0x7A4E0C50;
constexpr uint32_t KOP_KORR_PHY_STANDARD = 0x7A4E0C00;

// The device IDs of the rows Keep (a predicate on a row) accepts, sorted: a probe looks an ID up in
// them (KopHasDeviceId) before it builds anything for the device.
template <auto Keep>
constexpr auto KopSortedDeviceIds() {
    constexpr size_t kCount = [] {
        size_t count = 0;
        for (const auto& row : Global_KopDeviceIdTable) {
            if (Keep(row)) ++count;
        }
        return count;
    }();
    std::array<uint16_t, kCount> ids{};
    size_t next = 0;
    for (const auto& row : Global_KopDeviceIdTable) {
        if (Keep(row)) ids[next++] = row.DeviceId;
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

template <size_t N>
constexpr bool KopHasDeviceId(const std::array<uint16_t, N>& ids, uint16_t device_id) {
    return std::binary_search(ids.begin(), ids.end(), device_id);
}
