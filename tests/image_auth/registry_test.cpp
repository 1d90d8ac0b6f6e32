#include <string>

#include "platform/image_verify_ready.h"
#include "testbed/protocols/crypto_service.h"
#include "testbed/protocols/image_policy.h"
#include "tests/image_auth/image_auth_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Each recording handler appends its letter and the arguments it saw.
struct Call {
  char who;
  UINT32 auth_status;
  const EFI_DEVICE_PATH_PROTOCOL* file;
  VOID* buffer;
  UINTN size;
  BOOLEAN boot;
};
// Global because a handler is a plain function pointer with no context argument through which it
// could reach the fixture.
std::vector<Call> g_calls;
std::string Order() {
  std::string s;
  for (const Call& c : g_calls) s += c.who;
  return s;
}

// Each letter and result pair makes a separate function, so its address identifies the handler in
// the table and its return status is fixed at compile time.
template <char Who, EFI_STATUS Result = EFI_SUCCESS>
EFI_STATUS Rec(UINT32 a, const EFI_DEVICE_PATH_PROTOCOL* f, VOID* b, UINTN n, BOOLEAN p) {
  g_calls.push_back({Who, a, f, b, n, p});
  return Result;
}

class RegistryTest : public ia::ImageAuthTest {
 protected:
  RegistryTest() { g_calls.clear(); }
  // Spells the table as letters by comparing function addresses. Only the EFI_SUCCESS
  // instantiations are known here; one such as Rec<'B', EFI_SECURITY_VIOLATION> would show as '?'.
  std::string Registered() const {
    std::string s;
    for (UINTN i = 0; i < gImageAuth.HandlerCount; ++i) {
      const AUTH_HANDLER h = gImageAuth.Handlers[i].Handler;
      s += h == Rec<'A'> ? 'A' : h == Rec<'B'> ? 'B' : h == Rec<'C'> ? 'C' : h == Rec<'D'> ? 'D' : '?';
    }
    return s;
  }
  uint8_t buf_[16] = {};
  std::vector<uint8_t> path_ = tb::DevicePath().PciRoot(0).Pci(2, 0).Bytes();
};

TEST_F(RegistryTest, MeasurementHandlersStayLastInRegistrationOrder) {
  ASSERT_EQ(EFI_SUCCESS, AddAuthHandler(Rec<'A'>, AUTH_OP_MEASURE));
  ASSERT_EQ(EFI_SUCCESS, AddAuthHandler(Rec<'B'>, AUTH_OP_VERIFY));
  ASSERT_EQ(EFI_SUCCESS, AddAuthHandler(Rec<'C'>, AUTH_OP_MEASURE));
  ASSERT_EQ(EFI_SUCCESS, AddAuthHandler(Rec<'D'>, AUTH_OP_CONNECT));
  // A non-measuring handler goes in after the others of its kind and before the first measuring
  // one: A, then BA, BAC, and D lands at index 1 to give BDAC.
  EXPECT_EQ("BDAC", Registered());
  EXPECT_EQ(2u, gImageAuth.MeasureCount);
  EXPECT_EQ(AUTH_OP_CONNECT, gImageAuth.Handlers[1].Flags);

  // With a buffer the buffer handlers run in registry order; without one,
  // only the connect handler does.
  EXPECT_EQ(EFI_SUCCESS, RunAuthHandlers(0x0F, 0, nullptr, buf_, sizeof buf_, FALSE));
  EXPECT_EQ("BAC", Order());
  g_calls.clear();
  EXPECT_EQ(EFI_SUCCESS, RunAuthHandlers(0x0F, 0, tb::AsPath(path_), nullptr, 0, FALSE));
  EXPECT_EQ("D", Order());
}

TEST_F(RegistryTest, VerifiersStayAheadOfMeasurersInTheOrderAddedWhenItGrowsBySixteen) {
  for (int i = 0; i < 16; ++i) AddAuthHandler(i % 2 ? Rec<'A'> : Rec<'B'>, i % 2 ? AUTH_OP_MEASURE : AUTH_OP_VERIFY);
  EXPECT_EQ(16u, gImageAuth.HandlerCapacity);
  ASSERT_EQ(EFI_SUCCESS, AddAuthHandler(Rec<'C'>, AUTH_OP_VERIFY));
  EXPECT_EQ(32u, gImageAuth.HandlerCapacity);
  EXPECT_EQ(17u, gImageAuth.HandlerCount);
  EXPECT_EQ("BBBBBBBBCAAAAAAAA", Registered());
  ASSERT_THAT(bed.Pool().Live(), SizeIs(1));  // the 16-entry table was freed
  EXPECT_EQ(32 * sizeof(AUTH_HANDLER_ENTRY), bed.Pool().Live()[0].size);
}

TEST_F(RegistryTest, RegistryThatCannotGrowRefusesAndStaysAsItWas) {
  // Attempts are counted from the start of the bed, so Attempts() + 1 names the very next
  // allocation, here the one for the first table.
  bed.Pool().FailAt(bed.Pool().Attempts() + 1);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, AddAuthHandler(Rec<'A'>, AUTH_OP_VERIFY));
  EXPECT_EQ(0u, gImageAuth.HandlerCount);
  EXPECT_EQ(0u, gImageAuth.HandlerCapacity);
  EXPECT_EQ(nullptr, gImageAuth.Handlers);

  // Four measuring Cs come first, then twelve Bs are placed ahead of them. Count and capacity are
  // both 16, so the next registration must allocate.
  for (int i = 0; i < 16; ++i) AddAuthHandler(i < 4 ? Rec<'C'> : Rec<'B'>, i < 4 ? AUTH_OP_MEASURE : AUTH_OP_VERIFY);
  AUTH_HANDLER_ENTRY* table = gImageAuth.Handlers;
  const std::string before = Registered();
  EXPECT_EQ("BBBBBBBBBBBBCCCC", before);
  // FailFrom keeps failing, since two registrations in a row have to be refused, one for each part
  // of the table.
  bed.Pool().FailFrom(bed.Pool().Attempts() + 1);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, AddAuthHandler(Rec<'A'>, AUTH_OP_VERIFY));
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, AddAuthHandler(Rec<'A'>, AUTH_OP_MEASURE));
  bed.Pool().NoFailures();
  // The same pointer, counts and order show that a refused growth neither replaced the table nor
  // shifted entries to make room.
  EXPECT_EQ(table, gImageAuth.Handlers);
  EXPECT_EQ(16u, gImageAuth.HandlerCount);
  EXPECT_EQ(16u, gImageAuth.HandlerCapacity);
  EXPECT_EQ(4u, gImageAuth.MeasureCount);
  EXPECT_EQ(before, Registered());
  // Once pool is back the registry grows as usual.
  EXPECT_EQ(EFI_SUCCESS, AddAuthHandler(Rec<'A'>, AUTH_OP_VERIFY));
  EXPECT_EQ("BBBBBBBBBBBBACCCC", Registered());
  EXPECT_THAT(bed.Pool().errors, IsEmpty());
}

// A verifying check lost to a full pool still refuses outside images, for the
// operations it served; a lost measurement handler refuses nothing.
TEST_F(RegistryTest, VerifyingHandlerThatCouldNotBeRegisteredFailsClosed) {
  bed.Pool().FailFrom(bed.Pool().Attempts() + 1);
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, AddAuthHandler(Rec<'A'>, AUTH_OP_MEASURE));
  // The registry is still empty and only a measuring handler was lost, so the buffer is accepted.
  EXPECT_EQ(EFI_SUCCESS, RunAuthHandlers(0x1F, 0, nullptr, buf_, sizeof buf_, FALSE));
  EXPECT_EQ(EFI_OUT_OF_RESOURCES, AddAuthHandler(Rec<'B'>, AUTH_FLAG_NEEDS_FILE | AUTH_OP_VERIFY));
  bed.Pool().NoFailures();
  // C also serves AUTH_OP_VERIFY, yet its later success must not make up for the loss of B.
  ASSERT_EQ(EFI_SUCCESS, AddAuthHandler(Rec<'C'>, AUTH_OP_CONNECT | AUTH_OP_STATE | AUTH_OP_VERIFY));
  EXPECT_EQ(EFI_ACCESS_DENIED, RunAuthHandlers(AUTH_OP_VERIFY, 0, tb::AsPath(path_), buf_, sizeof buf_, FALSE));
  // The lost handler asked for a file, but the refusal holds with a null File as well.
  EXPECT_EQ(EFI_ACCESS_DENIED, RunAuthHandlers(0x0F, 0, nullptr, buf_, sizeof buf_, FALSE));
  // C was not called by either refused request, so the denial comes before any handler runs.
  EXPECT_EQ("", Order());
  // Calls the lost handler never answered still reach the registry.
  EXPECT_EQ(EFI_SUCCESS, RunAuthHandlers(AUTH_OP_CONNECT, 0, tb::AsPath(path_), nullptr, 0, FALSE));
  EXPECT_EQ(EFI_SUCCESS, FileAuthenticationState(&gImageAuthSecurity, 0, tb::AsPath(path_)));
  EXPECT_EQ(EFI_SUCCESS, RunAuthHandlers(AUTH_OP_DEFER, 0, tb::AsPath(path_), buf_, sizeof buf_, FALSE));
  // Three calls succeed but only connect and state reach C; it did not register for AUTH_OP_DEFER,
  // so that walk finds no handler.
  EXPECT_EQ("CC", Order());
}

// A always returns a warning, the middle handler varies, and C measures last. A warning is also
// not passed on: with two of them the walk still returns EFI_SUCCESS, while an error comes back
// unchanged and keeps C from running.
TEST_F(RegistryTest, FirstErrorEndsTheWalkWarningsDoNot) {
  struct Case {
    AUTH_HANDLER second;
    EFI_STATUS expect;
    const char* order;
  } cases[] = {
      {Rec<'B', EFI_WARN_STALE_DATA>, EFI_SUCCESS, "ABC"},
      {Rec<'B', EFI_SECURITY_VIOLATION>, EFI_SECURITY_VIOLATION, "AB"},
      {Rec<'B', EFI_ACCESS_DENIED>, EFI_ACCESS_DENIED, "AB"},
  };
  for (const Case& c : cases) {
    // Empties the registry, or the handlers of the previous case would run in this one too.
    gImageAuth = {};
    g_calls.clear();
    AddAuthHandler(Rec<'A', EFI_WARN_UNKNOWN_GLYPH>, AUTH_OP_VERIFY);
    AddAuthHandler(c.second, AUTH_OP_VERIFY);
    AddAuthHandler(Rec<'C'>, AUTH_OP_MEASURE);
    EXPECT_EQ(c.expect, RunAuthHandlers(0x0F, 0, nullptr, buf_, sizeof buf_, FALSE));
    EXPECT_EQ(c.order, Order());
  }
}

TEST_F(RegistryTest, SelectionByBufferAndOperation) {
  AddAuthHandler(Rec<'A'>, AUTH_OP_STATE);
  AddAuthHandler(Rec<'B'>, kBlockedImageHandlerFlags);
  AddAuthHandler(Rec<'C'>, kMeasureHandlerFlags);
  AddAuthHandler(Rec<'D'>, AUTH_OP_DEFER);
  const auto* path = tb::AsPath(path_);
  // With 0x0F and a buffer, B and D run before the measuring C, and A, registered for state only,
  // stays out. Dropping the buffer leaves just B. With neither File nor buffer the request is
  // rejected before any handler is called.
  struct Case {
    UINT32 op;
    bool file, buffer;
    EFI_STATUS expect;
    const char* order;
  } cases[] = {
      {0x0F, true, true, EFI_SUCCESS, "BDC"},           {0x0F, true, false, EFI_SUCCESS, "B"},
      {AUTH_OP_STATE, true, false, EFI_SUCCESS, "A"},   {AUTH_OP_VERIFY, true, true, EFI_SUCCESS, "B"},
      {AUTH_OP_MEASURE, false, true, EFI_SUCCESS, "C"}, {0x0F, false, false, EFI_INVALID_PARAMETER, ""},
  };
  for (const Case& c : cases) {
    g_calls.clear();
    EXPECT_EQ(c.expect, RunAuthHandlers(c.op, 0, c.file ? path : nullptr, c.buffer ? buf_ : nullptr,
                                        c.buffer ? sizeof buf_ : 0, FALSE))
        << c.op;
    EXPECT_EQ(c.order, Order()) << c.op;
  }
}

TEST_F(RegistryTest, ProtocolMembersPassTheirArguments) {
  AddAuthHandler(Rec<'A'>, AUTH_OP_STATE);
  AddAuthHandler(Rec<'B'>, kBlockedImageHandlerFlags);
  AddAuthHandler(Rec<'C'>, kMeasureHandlerFlags);
  const auto* path = tb::AsPath(path_);

  // The state call: its status and path, no buffer, BootPolicy FALSE.
  EXPECT_EQ(EFI_SUCCESS, FileAuthenticationState(&gImageAuthSecurity, 0x55, path));
  // Exactly one call: B and C are registered too but do not serve the state operation.
  ASSERT_THAT(g_calls, SizeIs(1));
  EXPECT_EQ(0x55u, g_calls[0].auth_status);
  EXPECT_EQ(path, g_calls[0].file);
  EXPECT_EQ(nullptr, g_calls[0].buffer);
  EXPECT_EQ(FALSE, g_calls[0].boot);
  EXPECT_EQ(EFI_INVALID_PARAMETER, FileAuthenticationState(&gImageAuthSecurity, 0, nullptr));

  // A buffer without a path: the gate lets it pass and the handlers see a
  // null File, status 0 and the caller's BootPolicy.
  g_calls.clear();
  EXPECT_EQ(EFI_SUCCESS, FileAuthentication(&gImageAuthSecurity2, nullptr, buf_, sizeof buf_, TRUE));
  EXPECT_EQ("BC", Order());
  for (const Call& c : g_calls) {
    EXPECT_EQ(0u, c.auth_status);
    EXPECT_EQ(nullptr, c.file);
    EXPECT_EQ(buf_, c.buffer);
    EXPECT_EQ(sizeof buf_, c.size);
    EXPECT_EQ(TRUE, c.boot);
  }
  // Letting the buffer through must leave no trace in the gate's state: nothing deferred and no
  // late image noted.
  EXPECT_EQ(0u, gImageAuth.DeferredCount);
  EXPECT_EQ(FALSE, gImageAuth.LateImage);

  // Without a buffer (a connect request) the gate is not asked.
  g_calls.clear();
  EXPECT_EQ(EFI_SUCCESS, FileAuthentication(&gImageAuthSecurity2, path, nullptr, 0, FALSE));
  // C needs a buffer, so only B answers a request that has just a path.
  EXPECT_EQ("B", Order());
  EXPECT_EQ(0u, gImageAuth.DeferredCount);
}

TEST_F(RegistryTest, EmptyRegistryAnswersSuccess) {
  EXPECT_EQ(EFI_SUCCESS, FileAuthenticationState(&gImageAuthSecurity, 0, tb::AsPath(path_)));
  EXPECT_EQ(EFI_SUCCESS, FileAuthentication(&gImageAuthSecurity2, nullptr, buf_, sizeof buf_, FALSE));
}

// A handler that registers others while the walk runs.
EFI_STATUS Registering(UINT32, const EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, BOOLEAN) {
  g_calls.push_back({'R', 0, nullptr, nullptr, 0, FALSE});
  // Inserts B right behind the running handler and ahead of the Cs. With the table full this also
  // frees the old one, so the walk has to take the table and count from gImageAuth again after a
  // handler returns.
  AddAuthHandler(Rec<'B'>, AUTH_OP_VERIFY);
  return EFI_SUCCESS;
}

TEST_F(RegistryTest, HandlerRegisteredDuringTheWalkRunsWhenBehindIt) {
  AddAuthHandler(Registering, AUTH_OP_VERIFY);
  // 16 entries fill the table, so the registration also moves it.
  for (int i = 0; i < 15; ++i) AddAuthHandler(Rec<'C'>, AUTH_OP_MEASURE);
  EXPECT_EQ(EFI_SUCCESS, RunAuthHandlers(0x0F, 0, nullptr, buf_, sizeof buf_, FALSE));
  // R is at index 0, B arrives at index 1 and the fifteen Cs shift up by one; each runs once, with
  // none skipped or repeated by the move.
  EXPECT_EQ("RB" + std::string(15, 'C'), Order());
  EXPECT_EQ(17u, gImageAuth.HandlerCount);
  EXPECT_THAT(bed.Pool().errors, IsEmpty());
}

// Every step of one FileAuthentication call that asks where the image comes
// from (the deferral gate, the lost-check rule, the Secure Boot policy, the
// measurement handler) is answered by one classification. An option ROM
// classifies by asking its PCI I/O attributes, so the count of those calls
// is the count of classifications.
int g_attribute_calls = 0;
EFI_PCI_IO_PROTOCOL_ATTRIBUTES g_attributes = nullptr;
EFI_STATUS EFIAPI CountedAttributes(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                    UINT64 Attributes, UINT64* Result) {
  ++g_attribute_calls;
  return g_attributes(This, Operation, Attributes, Result);
}

class OriginOnceTest : public RegistryTest {
 protected:
  OriginOnceTest() {
    tb::DevicePath dev = tb::DevicePath().PciRoot(0).Pci(2, 0);
    EFI_HANDLE h = pci.Add({.path = dev.Bytes(), .device = 2, .attributes = 0x100});
    VOID* iface = nullptr;
    EXPECT_EQ(EFI_SUCCESS, bed.SystemTable()->BootServices->HandleProtocol(h, &gEfiPciIoProtocolGuid, &iface));
    auto* io = static_cast<EFI_PCI_IO_PROTOCOL*>(iface);
    g_attributes = io->Attributes;
    io->Attributes = CountedAttributes;
    g_attribute_calls = 0;
    rom_ = ia::Offset(dev, 0, 0xFFFF).Bytes();
  }
  EFI_STATUS AuthenticateRom() {
    return FileAuthentication(&gImageAuthSecurity2, tb::AsPath(rom_), image_, sizeof image_, FALSE);
  }
  std::vector<uint8_t> rom_;
};

TEST_F(OriginOnceTest, GateVerifierAndMeasurementShareOneClassification) {
  ASSERT_EQ(EFI_SUCCESS, Start());
  ASSERT_EQ(IMAGE_ORIGIN_OPTION_ROM, GetImageOrigin(tb::AsPath(rom_)));
  ASSERT_EQ(1, g_attribute_calls);
  g_attribute_calls = 0;
  tb::MeasureService measure;
  bed.Install(gImageMeasureProtocolGuid, measure.Protocol());
  std::unique_ptr<tb::CryptoService> crypto = tb::InstallCryptoService(bed);
  // Secure Boot off: the verifier answers after its policy look-up, so the
  // measurement handler runs behind it and asks again.
  bed.SetVariable(u"SecureBoot", gEfiGlobalVariableGuid, {0});
  int ready = 0;
  bed.Install(gImageVerifyReadyProtocolGuid, &ready);
  bed.SignalGroup(gEfiEndOfDxeEventGroupGuid);
  EXPECT_EQ(EFI_SUCCESS, AuthenticateRom());
  EXPECT_EQ(1, g_attribute_calls);
  ASSERT_THAT(measure.images, SizeIs(1));
  EXPECT_TRUE(measure.images[0].has_path) << "measured as an option ROM, not as firmware";
  // Each call classifies afresh.
  EXPECT_EQ(EFI_SUCCESS, AuthenticateRom());
  EXPECT_EQ(2, g_attribute_calls);
  // The handlers called alone still classify on their own.
  EXPECT_EQ(EFI_SUCCESS, VerifySecureBootImage(0, tb::AsPath(rom_), image_, sizeof image_, FALSE));
  EXPECT_EQ(3, g_attribute_calls);
}

TEST_F(OriginOnceTest, LostCheckUsesTheGatesClassification) {
  bed.Pool().FailFrom(bed.Pool().Attempts() + 1);
  ASSERT_EQ(EFI_OUT_OF_RESOURCES, AddAuthHandler(Rec<'B'>, AUTH_OP_VERIFY));
  bed.Pool().NoFailures();
  ASSERT_EQ(EFI_SUCCESS, Start());
  bed.SignalGroup(gEfiEndOfDxeEventGroupGuid);
  EXPECT_EQ(EFI_ACCESS_DENIED, AuthenticateRom());
  EXPECT_EQ(1, g_attribute_calls);
  EXPECT_EQ("", Order());
}

}  // namespace
