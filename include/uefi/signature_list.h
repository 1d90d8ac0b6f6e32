// Signature lists of the image security databases and the certificate types
// they hold (UEFI 2.10, section 32.4.1).
#pragma once

#include "uefi/base.h"

// Signature types of certificates and certificate hashes (section 32.4.1).
inline constexpr EFI_GUID gEfiCertX509Guid = {
    0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}};
inline constexpr EFI_GUID gEfiCertX509Sha256Guid = {
    0x3BD2A492, 0x96C0, 0x4079, {0xB4, 0x20, 0xFC, 0xF9, 0x8E, 0xF1, 0x03, 0xED}};
inline constexpr EFI_GUID gEfiCertX509Sha384Guid = {
    0x7076876E, 0x80C2, 0x4EE6, {0xAA, 0xD2, 0x28, 0xB3, 0x49, 0xA6, 0x86, 0x5B}};
inline constexpr EFI_GUID gEfiCertX509Sha512Guid = {
    0x446DBF63, 0x2502, 0x4CDA, {0xBC, 0xFA, 0x24, 0x65, 0xD2, 0xB0, 0xFE, 0x9D}};

// EFI_CERT_TYPE_PKCS7_GUID: CertType of a WIN_CERTIFICATE_UEFI_GUID holding PKCS#7.
inline constexpr EFI_GUID gEfiCertTypePkcs7Guid = {
    0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};

// EFI_SIGNATURE_LIST header; SignatureHeaderSize bytes and the entries follow.
#pragma pack(push, 1)
struct EFI_SIGNATURE_LIST {
  EFI_GUID SignatureType;
  UINT32 SignatureListSize;
  UINT32 SignatureHeaderSize;
  UINT32 SignatureSize;
};
// EFI_SIGNATURE_DATA header; SignatureSize - 16 bytes of SignatureData follow.
struct EFI_SIGNATURE_DATA {
  EFI_GUID SignatureOwner;
};
#pragma pack(pop)
static_assert(sizeof(EFI_SIGNATURE_LIST) == 28);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureListSize) == 16);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize) == 20);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureSize) == 24);
static_assert(sizeof(EFI_SIGNATURE_DATA) == 16);
