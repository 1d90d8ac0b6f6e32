// The reason builder on traces made by hand: each shows a driver status that
// what the test bed saw cannot bear out, and the status stands with the
// reason "unexplained"; beside each, the trace that does bear it out.
#include "tools/sim/verdict_reason.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/crypto_service.h"
#include "tests/support/pe_builder.h"
#include "tests/support/sig_list_builder.h"
#include "uefi/image_execution_info.h"
#include "uefi/signature_list.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Bytes = std::vector<uint8_t>;

// Request points into these bytes, so they have to outlive every trace that a row returns.
const Bytes kImage = imgtest::MakePe(imgtest::PeSpec{});
// 256 bytes are fewer than the 264 that PeHeaderFault wants at the PE signature, so the cut gives
// "truncated headers" wherever e_lfanew points. It has to stand after kImage, as constants in one
// file are initialised in the order they are written.
const Bytes kCut(kImage.begin(), kImage.begin() + 0x100);
// Too short to be a certificate, which is why the row for a signer in dbx expects "(unreadable
// certificate)" in its reason.
const Bytes kEntry = {0x30, 0x03, 0x02, 0x01, 0x07};  // the bytes of a dbx X.509 entry
const Bytes kDbx = sigdb::SignatureList(gEfiCertX509Guid, {kEntry});

// A Secure Boot check on, enforcing, after the end of DXE.
sim::CallTrace Checked(EFI_STATUS status) {
  sim::CallTrace t;
  t.status = status;
  t.verification_on = t.end_of_dxe = t.audit_read = true;
  // Both variables are read with success and hold one byte: Secure Boot 1, audit mode 0. Rows
  // change just the fields they are about, so another default here changes what many of them test.
  t.secure_boot = {EFI_SUCCESS, {1}};
  t.audit_mode = {EFI_SUCCESS, {0}};
  t.image = kImage;
  return t;
}

// Requests and hashes lie in separate lists of the trace; order numbers both as one sequence,
// which is how a hash can be placed between two requests.
tb::CryptoService::RequestCall Request(uint8_t code, EFI_STATUS status, uint64_t order, const Bytes& entry = {}) {
  tb::CryptoService::RequestCall r{code, CRYPTO_CLASS_MATCH, 16, entry.size(), status, kImage.data() + 8, entry};
  r.order = order;
  if (code == CRYPTO_REQ_DIGEST_ALGORITHM && !EFI_ERROR(status)) r.digest_index = CRYPTO_DIGEST_SHA256;
  return r;
}

tb::CryptoService::HashCall Hash(uint64_t order) {
  tb::CryptoService::HashCall h{gEfiHashAlgorithmSha256Guid, {}, {}, EFI_SUCCESS, Bytes(32, 0xAB)};
  h.order = order;
  return h;
}

// The calls of a signature whose signer dbx lists, and the refusal record.
sim::CallTrace Revoked(EFI_STATUS status, uint32_t action) {
  sim::CallTrace t = Checked(status);
  t.dbx = {EFI_SUCCESS, kDbx};
  // Orders 0 to 3 run through both lists: digest algorithm 0, hash 1, dbx match 2, release 3. The
  // match carries kEntry, the same bytes that t.dbx holds, so the reason can name list 0 entry 0.
  t.requests = {Request(CRYPTO_REQ_DIGEST_ALGORITHM, EFI_SUCCESS, 0),
                Request(CRYPTO_REQ_MATCH_DBX, EFI_SUCCESS, 2, kEntry), Request(CRYPTO_REQ_RELEASE, EFI_SUCCESS, 3)};
  t.hashes = {Hash(1)};
  // The caller picks the action so that a row can record something other than what the calls show,
  // as the SIG_FAILED row does.
  t.records = {{action, "x", {}, Bytes(76, 0)}};
  return t;
}

// Each row builds its trace when its turn comes, so rows share no mutable state. Neighbouring rows
// often differ in a field or two, which shows what turns an explained status into an unexplained
// one.
TEST(VerdictReason, TheDriversStatusStands) {
  struct Case {
    const char* what;
    std::function<sim::CallTrace()> trace;
    bool explained;
    const char* says;
  } cases[] = {
      {"held back",
       [] {
         sim::CallTrace t;
         t.status = EFI_ACCESS_DENIED;
         t.image = kImage;
         return t;
       },
       true, "deferred until the end of DXE"},
      {"not held back before the end of DXE",
       [] {
         sim::CallTrace t;
         t.status = EFI_SUCCESS;
         t.image = kImage;
         return t;
       },
       false, "unexplained: the driver answered EFI_SUCCESS"},
      {"refused without a check after the end of DXE",
       [] {
         sim::CallTrace t;
         t.status = EFI_ACCESS_DENIED;
         t.verification_on = t.end_of_dxe = true;
         t.image = kImage;
         return t;
       },
       false, "unexplained: the driver answered EFI_ACCESS_DENIED"},
      {"blocked",
       [] {
         sim::CallTrace t = Checked(EFI_SECURITY_VIOLATION);
         // Checked marks audit mode as read; this trace is to end at the block outcome, so the
         // mark is taken back.
         t.audit_read = false;
         t.block = {{EFI_SUCCESS, 1}};
         return t;
       },
       true, "blocked by policy"},
      {"blocked, yet another status",
       [] {
         sim::CallTrace t = Checked(EFI_ACCESS_DENIED);
         t.audit_read = false;
         t.block = {{EFI_SUCCESS, 1}};
         return t;
       },
       false, "unexplained: the driver answered EFI_ACCESS_DENIED"},
      {"a firmware image checked",
       [] {
         sim::CallTrace t = Checked(EFI_SUCCESS);
         t.firmware_origin = true;
         return t;
       },
       false, "checked an image of firmware origin"},
      {"Secure Boot off",
       [] {
         sim::CallTrace t = Checked(EFI_SUCCESS);
         t.secure_boot = {EFI_SUCCESS, {0}};
         return t;
       },
       true, "Secure Boot off"},
      {"Secure Boot off, yet the service asked",
       [] {
         sim::CallTrace t = Checked(EFI_SUCCESS);
         t.secure_boot = {EFI_SUCCESS, {0}};
         // This lone hash call is the only difference from the row above, and it is enough to make
         // the same EFI_SUCCESS unexplained.
         t.hashes = {Hash(0)};
         return t;
       },
       false, "with Secure Boot off"},
      {"headers that fail",
       [] {
         sim::CallTrace t = Checked(EFI_ACCESS_DENIED);
         t.image = kCut;
         return t;
       },
       true, "not a valid PE image: truncated headers"},
      {"headers that pass, refused before any call", [] { return Checked(EFI_ACCESS_DENIED); }, false,
       "yet its headers pass every check"},
      {"a signer in dbx", [] { return Revoked(EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND); }, true,
       ": certificate in dbx list 0 entry 0 ((unreadable certificate))"},
      {"a signer in dbx, allowed", [] { return Revoked(EFI_SUCCESS, EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND); }, false,
       "leads to EFI_ACCESS_DENIED"},
      {"a signer in dbx, recorded as not found",
       [] { return Revoked(EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED); }, false,
       "with a record of EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED where the test bed saw "
       "EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND"},
      {"a dbt look-up nothing called for",
       [] {
         sim::CallTrace t = Revoked(EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND);
         // The dbt request goes in at order 2, right after the hash at 1, so the dbx match moves
         // to 3 and the release to 4. Without the renumbering, two calls would share order 2.
         t.requests.insert(t.requests.begin() + 1, Request(CRYPTO_REQ_MATCH_DBT, EFI_SUCCESS, 2));
         t.requests[2].order = 3;
         t.requests[3].order = 4;
         return t;
       },
       false, "a dbt look-up came without a timed dbx match"},
      {"audit mode refusing",
       [] {
         sim::CallTrace t = Revoked(EFI_ACCESS_DENIED, EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND | 8);
         // The next row has the same calls, record and mode but returns EFI_SUCCESS, so the status
         // alone makes this one unexplained.
         t.audit_mode = {EFI_SUCCESS, {1}};
         return t;
       },
       false, "leads to EFI_SUCCESS"},
      {"audit mode",
       [] {
         sim::CallTrace t = Revoked(EFI_SUCCESS, EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND | 8);
         t.audit_mode = {EFI_SUCCESS, {1}};
         return t;
       },
       true, "audit mode, recorded: would be refused: signature"},
      {"the call broke off",
       [] {
         sim::CallTrace t = Checked(EFI_SUCCESS);
         t.error = "the image halted";
         return t;
       },
       true, "the call did not return: the image halted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Explanation x = sim::ExplainVerdict(c.trace());
    EXPECT_EQ(c.explained, x.explained) << x.reason;
    EXPECT_THAT(x.reason, HasSubstr(c.says));
    // Some rows give a phrase from the middle of the reason, so the prefix needs a check of its
    // own.
    if (!c.explained) EXPECT_THAT(x.reason, StartsWith("unexplained: "));
  }
}

}  // namespace
