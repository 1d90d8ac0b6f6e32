// The "Setup" and "SaSetup" variables of the platform's setup program: every
// byte any driver of this system reads or writes, with what it means to it.
// Both variables come from outside; each driver reads a whole variable into a
// buffer of the size given here, and a larger variable is not read at all.
// Bytes are unsigned; 16-bit fields are little-endian at any offset.
#pragma once

#include "uefi/base.h"

inline constexpr EFI_GUID gSetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr EFI_GUID gSaSetupVariableGuid = {
    0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};

// ---------------------------------------------------------------- "Setup"

// Read whole by both drivers; the host-router driver writes it back whole.
constexpr UINTN SETUP_VARIABLE_SIZE = 2266;

// One byte, two readers. Host-router driver: nonzero asks for controller
// identification at the end of DXE, honoured only when the four
// SETUP_IDENTIFY_GATE_* bytes are nonzero as well. NVMe driver: the level pad
// B is driven to while feature 0xD8 is on, 0 low and any other value high.
constexpr UINTN SETUP_IDENTIFY_OR_PAD_B_LEVEL = 20;

// Host-router driver at start-up.
constexpr UINTN SETUP_IDENTIFY_GATE_1 = 1062;
constexpr UINTN SETUP_IDENTIFY_GATE_2 = 1184;
constexpr UINTN SETUP_IDENTIFY_GATE_3 = 1313;  // also SETUP_POLICY_BIT_16
constexpr UINTN SETUP_IDENTIFY_GATE_4 = 1645;
constexpr UINTN SETUP_BOOT_CHECK_MODE = 1187;    // 1: the ready-to-boot device check runs
constexpr UINTN SETUP_BOOT_CHECK = 1188;         // nonzero: the ready-to-boot device check runs
constexpr UINTN SETUP_SECURITY_LEVEL = 1332;     // level last read back from the controllers; written by the driver
constexpr UINTN SETUP_DOWNGRADE_ALLOWED = 1334;  // 0 with a level of 0: the downgrade is recorded in the TPM log

// Host-router policy: the source byte of each bit field of the policy's flag
// dword (the byte masked to the field's width).
constexpr UINTN SETUP_POLICY_BITS_2_0 = 1193;
constexpr UINTN SETUP_POLICY_BIT_3 = 1196;
constexpr UINTN SETUP_POLICY_BIT_4 = 1225;
constexpr UINTN SETUP_POLICY_BIT_5 = 1189;
constexpr UINTN SETUP_POLICY_BIT_6 = 1195;
constexpr UINTN SETUP_POLICY_BIT_7 = 1197;
constexpr UINTN SETUP_POLICY_BIT_8 = 1203;
constexpr UINTN SETUP_POLICY_BITS_10_9 = 1204;
constexpr UINTN SETUP_POLICY_BITS_12_11 = 1226;
constexpr UINTN SETUP_POLICY_BIT_13 = 1205;
constexpr UINTN SETUP_POLICY_BIT_14 = 1227;
constexpr UINTN SETUP_POLICY_BIT_15 = 1228;
constexpr UINTN SETUP_POLICY_BIT_16 = 1313;
constexpr UINTN SETUP_POLICY_BIT_17 = 1314;
constexpr UINTN SETUP_POLICY_BITS_19_18 = 1224;  // also the mailbox's wait for the controller
// 16-bit fields of the policy: Value A as it is, Value B with bit 15 then set.
constexpr UINTN SETUP_POLICY_VALUE_A = 1315;
constexpr UINTN SETUP_POLICY_VALUE_B = 1311;
// Fields of policy controller block i (0 or 1): bytes at + i, 16-bit fields at + 2 * i.
constexpr UINTN SETUP_CONTROLLER_OPTION0 = 1208;
constexpr UINTN SETUP_CONTROLLER_VALUE1 = 1210;
constexpr UINTN SETUP_CONTROLLER_OPTION7 = 1214;
constexpr UINTN SETUP_CONTROLLER_OPTION3 = 1216;
constexpr UINTN SETUP_CONTROLLER_VALUE4 = 1218;
constexpr UINTN SETUP_CONTROLLER_OPTION6 = 1222;

// NVMe driver: the requested state of vendor feature 0xD8, compared whole
// with the device's bit 0 (0 off, 1 on).
constexpr UINTN SETUP_NVME_FEATURE = 1647;

// ---------------------------------------------------------------- "SaSetup"

constexpr UINTN SA_SETUP_VARIABLE_SIZE = 541;
// Carried into the end-of-DXE downgrade check; 0 registers that check even
// without a downgrade.
constexpr UINTN SA_SETUP_DOWNGRADE_OPTION = 249;
