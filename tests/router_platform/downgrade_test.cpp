// The downgrade record at the end of DXE, through TCG2 or the TCG 1.2 protocol.
#include "testbed/protocols/tcg.h"
#include "tests/router_platform/router_fixture.h"
#include "uefi/guids.h"

namespace {

using rt::RouterTest;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// 33 characters without a terminator, which is the 33 passed to LogSecurityDowngrade below.
const std::string kText = "Security Level is Downgraded to 0";

std::vector<uint8_t> TextBytes() { return std::vector<uint8_t>(kText.begin(), kText.end()); }

// Installs neither protocol by itself; each test installs the models it needs and so decides which
// path the logging can take.
class DowngradeTest : public RouterTest {
 protected:
  // Allocated from the pool because the notification frees the context it is given; ownership
  // passes to it with the call.
  DOWNGRADE_CONTEXT* Context(uint8_t downgraded) {
    auto* c = static_cast<DOWNGRADE_CONTEXT*>(PoolAllocZero(sizeof(DOWNGRADE_CONTEXT)));
    c->SaSetupOption = 0;
    c->Downgraded = downgraded;
    return c;
  }
  tb::Tcg2Model tcg2;
  tb::TcgModel tcg;
};

TEST_F(DowngradeTest, Tcg2RecordOnPcr7) {
  tcg2.Install(bed);
  tcg.Install(bed);
  OnEndOfDxeDowngradeCheck(nullptr, Context(1));
  ASSERT_THAT(tcg2.calls, SizeIs(1));
  EXPECT_THAT(tcg.calls, IsEmpty());
  const tb::Tcg2Call& c = tcg2.calls[0];
  EXPECT_EQ(0u, c.flags);
  EXPECT_EQ(TextBytes(), c.data);
  // 18 bytes of header plus 33 of text. The header is a four-byte total size followed by 14 bytes:
  // header size 4, version 2, PCR 4 and event type 4. The fields are packed, so the PCR starts at
  // byte 10.
  ASSERT_EQ(51u, c.record.size());
  EXPECT_EQ(51u, ReadLe32(&c.record[0]));
  EXPECT_EQ(14u, ReadLe32(&c.record[4]));
  EXPECT_EQ(1u, ReadLe16(&c.record[8]));
  EXPECT_EQ(7u, ReadLe32(&c.record[10]));
  EXPECT_EQ(0x80000007u, ReadLe32(&c.record[14]));
  EXPECT_EQ(TextBytes(), std::vector<uint8_t>(c.record.begin() + 18, c.record.end()));
  ASSERT_THAT(tcg2.log, SizeIs(1));
  std::array<uint8_t, 32> sha = tb::Sha256(TextBytes());
  EXPECT_THAT(tcg2.log[0].digest, ElementsAreArray(sha));
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());  // the context was freed
  EXPECT_THAT(bed.Pool().errors, IsEmpty());
}

TEST_F(DowngradeTest, Tcg12OnlyRecordWithSha1) {
  tcg.Install(bed);
  EXPECT_EQ(EFI_SUCCESS, LogSecurityDowngrade(33, 33));
  ASSERT_THAT(tcg.calls, SizeIs(1));
  const tb::TcgCall& c = tcg.calls[0];
  EXPECT_EQ(TPM_ALG_SHA, c.algorithm);
  EXPECT_EQ(TextBytes(), c.data);
  // The older record has 32 bytes ahead of the text: PCR 4, event type 4, a 20-byte SHA-1 digest
  // and the event size 4, which therefore sits at byte 28.
  ASSERT_EQ(32u + 33u, c.record.size());
  EXPECT_EQ(7u, ReadLe32(&c.record[0]));
  EXPECT_EQ(0x80000007u, ReadLe32(&c.record[4]));
  EXPECT_EQ(33u, ReadLe32(&c.record[28]));
  EXPECT_EQ(TextBytes(), std::vector<uint8_t>(c.record.begin() + 32, c.record.end()));
  ASSERT_THAT(tcg.log, SizeIs(1));
  EXPECT_EQ(7u, tcg.log[0].pcr);
  EXPECT_EQ(TextBytes(), tcg.log[0].event);
}

TEST_F(DowngradeTest, FailingTcg2FallsBackToTcg12) {
  tcg2.result = EFI_DEVICE_ERROR;
  tcg2.Install(bed);
  tcg.Install(bed);
  EXPECT_EQ(EFI_SUCCESS, LogSecurityDowngrade(33, 33));
  // One call and an empty log show that TCG2 was tried first and failed, and that the success
  // returned comes from the second protocol.
  EXPECT_THAT(tcg2.calls, SizeIs(1));
  EXPECT_THAT(tcg2.log, IsEmpty());
  EXPECT_THAT(tcg.log, SizeIs(1));
}

TEST_F(DowngradeTest, FailingTcg2WithoutTcg12LogsNothing) {
  tcg2.result = EFI_DEVICE_ERROR;
  tcg2.Install(bed);
  // The status is that of the fallback, which found no protocol, and not the device error from
  // TCG2.
  EXPECT_EQ(EFI_NOT_FOUND, LogSecurityDowngrade(33, 33));
  EXPECT_THAT(tcg2.log, IsEmpty());
}

TEST_F(DowngradeTest, NeitherProtocolIsNotFoundAndTheNotificationStillFrees) {
  EXPECT_EQ(EFI_NOT_FOUND, LogSecurityDowngrade(33, 33));
  OnEndOfDxeDowngradeCheck(nullptr, Context(1));
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

TEST_F(DowngradeTest, EventDataAboveTheRecordRoomIsRefused) {
  tcg2.Install(bed);
  tcg.Install(bed);
  // The size is checked before either protocol is called, so a refused record reaches neither log.
  EXPECT_EQ(EFI_BUFFER_TOO_SMALL, LogSecurityDowngrade(1025, 33));
  EXPECT_THAT(tcg2.calls, IsEmpty());
  EXPECT_THAT(tcg.calls, IsEmpty());
}

// Sizes larger than the text record and measure the text alone, with size
// fields that say so; smaller ones take its start. Both paths, since each
// copies and hashes on its own.
struct SizeCase {
  uint32_t event, hash;
  size_t recorded, hashed;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << "sizes " << c.event << "/" << c.hash; }
class DowngradeSizeTest : public DowngradeTest, public ::testing::WithParamInterface<std::tuple<bool, SizeCase>> {};

TEST_P(DowngradeSizeTest, CopyAndHashStayInsideTheText) {
  auto [via_tcg2, c] = GetParam();
  std::vector<uint8_t> text = TextBytes();
  std::vector<uint8_t> recorded(text.begin(), text.begin() + static_cast<long>(c.recorded));
  std::vector<uint8_t> hashed(text.begin(), text.begin() + static_cast<long>(c.hashed));
  if (via_tcg2) {
    tcg2.Install(bed);
    EXPECT_EQ(EFI_SUCCESS, LogSecurityDowngrade(c.event, c.hash));
    ASSERT_THAT(tcg2.calls, SizeIs(1));
    const tb::Tcg2Call& call = tcg2.calls[0];
    EXPECT_EQ(hashed, call.data);
    ASSERT_EQ(18 + c.recorded, call.record.size());
    EXPECT_EQ(18 + c.recorded, ReadLe32(&call.record[0]));
    EXPECT_EQ(recorded, std::vector<uint8_t>(call.record.begin() + 18, call.record.end()));
  } else {
    tcg.Install(bed);
    EXPECT_EQ(EFI_SUCCESS, LogSecurityDowngrade(c.event, c.hash));
    ASSERT_THAT(tcg.calls, SizeIs(1));
    const tb::TcgCall& call = tcg.calls[0];
    EXPECT_EQ(hashed, call.data);
    ASSERT_EQ(32 + c.recorded, call.record.size());
    EXPECT_EQ(c.recorded, ReadLe32(&call.record[28]));
    EXPECT_EQ(recorded, std::vector<uint8_t>(call.record.begin() + 32, call.record.end()));
  }
}
INSTANTIATE_TEST_SUITE_P(Table, DowngradeSizeTest,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(SizeCase{34, 34, 33, 33}, SizeCase{1024, 600, 33, 33},
                                                              SizeCase{10, 1000, 10, 33}, SizeCase{33, 5, 33, 5})));

TEST_F(DowngradeTest, NotDowngradedLogsNothingAndFreesTheContext) {
  tcg2.Install(bed);
  OnEndOfDxeDowngradeCheck(nullptr, Context(0));
  // A null context is accepted and ignored.
  OnEndOfDxeDowngradeCheck(nullptr, nullptr);
  EXPECT_THAT(tcg2.calls, IsEmpty());
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

// Start-up to end of DXE: level 0 read back, "Setup" byte 1334 clear.
TEST_F(DowngradeTest, DowngradeFoundAtStartUpIsLoggedAtEndOfDxe) {
  rt::Slot& s = AddSlot(0);
  s.ctl->level = 0;
  // The level stays at 0 despite the request for 1, so the value read back counts as a downgrade.
  s.ctl->accepts_writes = false;
  hob.c[1].enabled = 0;
  hob.level = 1;
  // With this byte at 1 the level is the only reason left for registering the notification.
  sa_setup[249] = 1;
  tcg2.Install(bed);
  EXPECT_EQ(EFI_SUCCESS, Boot());
  // Start-up only registers the notification; the record is made when the event group is
  // signalled.
  EXPECT_THAT(tcg2.calls, IsEmpty());
  bed.SignalGroup(gEfiEndOfDxeEventGroupGuid);
  ASSERT_THAT(tcg2.log, SizeIs(1));
  EXPECT_EQ(7u, tcg2.log[0].pcr);
  EXPECT_EQ(EV_EFI_ACTION, tcg2.log[0].event_type);
  EXPECT_EQ(TextBytes(), tcg2.log[0].event);
  // End of DXE signalled again: the freed context is neither read nor freed twice.
  bed.SignalGroup(gEfiEndOfDxeEventGroupGuid);
  EXPECT_THAT(tcg2.log, SizeIs(1));
  EXPECT_THAT(bed.Pool().errors, IsEmpty());
}

}  // namespace
