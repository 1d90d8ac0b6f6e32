// Bus-master shutdown below host-router root ports: which functions are
// reached, the order their Bus Master Enable bits are cleared, and the walk
// ending on hostile topologies.
#include "router_platform/bus_master.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "router_platform/router_platform.h"
#include "tests/support/fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Bus Master Enable is bit 2, value 4, so a correct clear turns 0x0547 into 0x0543.
constexpr uint16_t kCommandSeed = 0x0547;  // bus master set, with neighbours that must survive

class BusMasterTest : public tb::BedTest {
 protected:
  // A negative port_type leaves out the PCI Express capability, which makes a function the walk
  // has to skip. Command is seeded through Set, which does not count as a bus write, so
  // command_writes starts out empty.
  tb::PciFunction& Add(const std::string& name, uint32_t class_code, bool bridge, int port_type) {
    fns_.emplace_back(0x8086, 0x1000 + static_cast<uint16_t>(fns_.size()), class_code, bridge);
    tb::PciFunction& f = fns_.back();
    if (port_type >= 0) f.AddPcieCapability(static_cast<uint8_t>(port_type));
    f.Set(0x04, 2, kCommandSeed);
    names_[&f] = name;
    return f;
  }
  // A PCI Express port or bridge with its bus numbers programmed.
  tb::PciFunction& Port(const std::string& name, int port_type, uint8_t primary, uint8_t secondary,
                        uint8_t subordinate) {
    tb::PciFunction& f = Add(name, 0x060400, true, port_type);
    f.Set(0x18, 1, primary);
    f.Set(0x19, 1, secondary);
    f.Set(0x1A, 1, subordinate);
    return f;
  }
  tb::PciFunction& Endpoint(const std::string& name, int port_type = 0) {
    return Add(name, 0x010802, false, port_type);
  }
  // Sets bit 7 of the header type and keeps the rest. It belongs on function 0, whose header
  // decides whether functions 1 to 7 are looked at.
  static void MultiFunction(tb::PciFunction& f) { f.Set(0x0E, 1, f.Byte(0x0E) | 0x80); }

  // Root port at bus 0, device 1, function 0 (processor root port 1).
  tb::PciFunction& Root(uint8_t secondary, uint8_t subordinate) {
    tb::PciFunction& r = Port("root", 4, 0, secondary, subordinate);
    bed.Hardware().Pci().AttachRoot(1, 0, &r);
    return r;
  }

  void Walk() { DisableBusMasterTree(RouterPciAddressOf(0, 0, 1, 0, 0)); }

  // Names of the functions whose Command register was written, in order.
  std::vector<std::string> Cleared() {
    std::vector<std::string> out;
    for (const tb::Access& a : bed.Bus().Log()) {
      if (a.kind != tb::AccessKind::MmioWrite || (a.address & 0xFFF) != 0x04) continue;
      uint64_t off = a.address - tb::PciExpress::kBase;
      tb::PciFunction* f = bed.Hardware().Pci().Find(off >> 20, (off >> 15) & 31, (off >> 12) & 7);
      auto it = names_.find(f);
      out.push_back(it == names_.end() ? "?" : it->second);
    }
    return out;
  }
  void ExpectCleared(const tb::PciFunction& f) {
    EXPECT_EQ(f.Get(0x04, 2), kCommandSeed & ~4) << names_[&f];
    EXPECT_THAT(f.command_writes, ElementsAre(kCommandSeed & ~4)) << names_[&f];
  }
  void ExpectUntouched(const tb::PciFunction& f) {
    EXPECT_EQ(f.Get(0x04, 2), kCommandSeed) << names_[&f];
    EXPECT_THAT(f.command_writes, IsEmpty()) << names_[&f];
  }

  // A deque keeps references to its elements valid while more are appended. The tree and names_
  // both hold such addresses, which a growing vector would leave dangling.
  std::deque<tb::PciFunction> fns_;
  std::map<const tb::PciFunction*, std::string> names_;
};

TEST(PcieConfigOffset, PlacesEachFieldAndIgnoresSegmentAndCapability) {
  EXPECT_EQ(0u, PcieConfigOffset(RouterPciAddressOf(0, 0, 0, 0, 0)));
  // Bus 3 gives 0x300000, device 0x1C gives 0xE0000 and function 4 gives 0x4000, together
  // 0x3E4000. Segment 7 and capability 0x40 add nothing.
  EXPECT_EQ((3u << 20) | (0x1Cu << 15) | (4u << 12), PcieConfigOffset(RouterPciAddressOf(7, 3, 0x1C, 4, 0x40)));
  // With all bits set each field has to be masked to its own width, giving 0x0FFFF000; a missing
  // mask would spill into the neighbouring field.
  EXPECT_EQ((0xFFu << 20) | (31u << 15) | (7u << 12), PcieConfigOffset(0xFFFFFFFFu));
}

TEST_F(BusMasterTest, EndpointBelowRootPortIsClearedBeforeThePort) {
  auto& root = Root(1, 1);
  auto& ep = Endpoint("ep");
  root.Attach(0, 0, &ep);
  Walk();
  // The order matters because a PCI bridge with Bus Master Enable clear stops forwarding requests
  // from below, so devices have to be quiet before the port above them closes.
  EXPECT_THAT(Cleared(), ElementsAre("ep", "root"));
  ExpectCleared(ep);
  ExpectCleared(root);
}

TEST_F(BusMasterTest, SwitchIsClearedDeepestFirstAndRootPortLast) {
  // Bus 1 holds the upstream port, bus 2 both downstream ports, and buses 3 and 4 one endpoint
  // each. The walk finishes bus 3 and its port before it turns to bus 4.
  auto& root = Root(1, 4);
  auto& up = Port("up", 5, 1, 2, 4);
  auto& down_a = Port("down A", 6, 2, 3, 3);
  auto& down_b = Port("down B", 6, 2, 4, 4);
  auto& ep_a = Endpoint("ep A");
  auto& ep_b = Endpoint("ep B");
  root.Attach(0, 0, &up);
  up.Attach(0, 0, &down_a);
  up.Attach(1, 0, &down_b);
  down_a.Attach(0, 0, &ep_a);
  down_b.Attach(0, 0, &ep_b);
  Walk();
  EXPECT_THAT(Cleared(), ElementsAre("ep A", "down A", "ep B", "down B", "up", "root"));
  for (auto* f : {&root, &up, &down_a, &down_b, &ep_a, &ep_b}) ExpectCleared(*f);
}

TEST_F(BusMasterTest, MultiFunctionEndpointHasEachPcieFunctionCleared) {
  auto& root = Root(1, 1);
  auto& f0 = Endpoint("fn 0");
  auto& f1 = Endpoint("fn 1");
  auto& f2 = Endpoint("fn 2 no pcie", -1);
  auto& f7 = Endpoint("fn 7");
  MultiFunction(f0);
  root.Attach(0, 0, &f0);
  root.Attach(0, 1, &f1);
  root.Attach(0, 2, &f2);
  // Functions 3 to 6 are absent and function 2 has no PCI Express capability; neither may end the
  // scan before function 7.
  root.Attach(0, 7, &f7);
  Walk();
  EXPECT_THAT(Cleared(), ElementsAre("fn 0", "fn 1", "fn 7", "root"));
  ExpectUntouched(f2);
}

TEST_F(BusMasterTest, SingleFunctionDeviceHidesItsOtherFunctions) {
  auto& root = Root(1, 1);
  auto& f0 = Endpoint("fn 0");
  auto& f1 = Endpoint("fn 1");
  root.Attach(0, 0, &f0);
  root.Attach(0, 1, &f1);  // header type bit 7 clear: not looked at
  Walk();
  EXPECT_THAT(Cleared(), ElementsAre("fn 0", "root"));
  ExpectUntouched(f1);
}

TEST_F(BusMasterTest, RootPortLooksOnlyAtDeviceZero) {
  auto& root = Root(1, 1);
  auto& dev1 = Endpoint("device 1");
  // A PCI Express link from a root port leads to device 0 only, so a function answering at device
  // 1 has to stay unvisited.
  root.Attach(1, 0, &dev1);
  Walk();
  EXPECT_THAT(Cleared(), ElementsAre("root"));
  ExpectUntouched(dev1);
}

TEST_F(BusMasterTest, SwitchUpstreamPortScansAllThirtyTwoDevices) {
  auto& root = Root(1, 2);
  auto& up = Port("up", 5, 1, 2, 2);
  auto& ep0 = Endpoint("ep 0");
  auto& ep31 = Endpoint("ep 31 fn 7");
  auto& ep31_0 = Endpoint("ep 31 fn 0");
  // Function 7 of device 31 can be reached only if function 0 of that device declares itself
  // multi-function.
  MultiFunction(ep31_0);
  root.Attach(0, 0, &up);
  up.Attach(0, 0, &ep0);
  up.Attach(31, 0, &ep31_0);
  up.Attach(31, 7, &ep31);
  Walk();
  // Function 7 of device 31 is the last place, not the start of another round.
  EXPECT_THAT(Cleared(), ElementsAre("ep 0", "ep 31 fn 0", "ep 31 fn 7", "up", "root"));
}

TEST_F(BusMasterTest, PcieToPciBridgeIsALeaf) {
  auto& root = Root(1, 2);
  auto& bridge = Port("pcie-to-pci", 7, 1, 2, 2);
  // This endpoint does carry a PCI Express capability, so it would be cleared if the walk entered
  // bus 2. Its untouched state shows that the bridge was not entered, not merely that the device
  // was skipped.
  auto& legacy = Endpoint("conventional", 0);
  root.Attach(0, 0, &bridge);
  bridge.Attach(0, 0, &legacy);
  Walk();
  EXPECT_THAT(Cleared(), ElementsAre("pcie-to-pci", "root"));
  ExpectUntouched(legacy);
}

TEST_F(BusMasterTest, BridgeWithSecondaryBusZeroIsClearedButNotEntered) {
  // Secondary bus 0 means the bus numbers are not programmed. Following it would lead back to bus
  // 0, where the root port itself sits.
  auto& root = Root(0, 0);
  Walk();
  EXPECT_THAT(Cleared(), ElementsAre("root"));
  // The only reads below the root port's own function are none at all.
  for (const tb::Access& a : bed.Bus().Log())
    EXPECT_EQ(a.address & ~0xFFFull, tb::PciExpress::Address(0, 1, 0, 0)) << std::hex << a.address;
  ExpectCleared(root);
}

TEST_F(BusMasterTest, NoWriteWhenBusMasterIsAlreadyClear) {
  auto& root = Root(1, 1);
  auto& ep = Endpoint("ep");
  root.Attach(0, 0, &ep);
  // All bits except Bus Master Enable are set, so a write would change nothing; the test expects
  // the walk to see this and leave the register alone.
  ep.Set(0x04, 2, 0xFFFB);
  Walk();
  EXPECT_THAT(ep.command_writes, IsEmpty());
  EXPECT_EQ(0xFFFB, ep.Get(0x04, 2));
  EXPECT_THAT(Cleared(), ElementsAre("root"));
}

TEST_F(BusMasterTest, AbsentRootPortIsNotTouched) {
  Walk();
  EXPECT_THAT(Cleared(), IsEmpty());
  EXPECT_EQ(1u, bed.Bus().Log().size());  // the one identity read
}

TEST_F(BusMasterTest, FunctionsWithoutUsablePcieCapabilityAreSkipped) {
  // Each case overwrites 16-bit words of an endpoint whose PCI Express
  // capability sits at 0x40.
  struct Case {
    const char* what;
    // Pairs of offset and word, with the low byte of a capability word being its id and the high
    // byte the next pointer. The 0xFF entry points on to 0x40, so going past it would find the
    // real capability. The word at 0x3C looks like a PCI Express capability but lies below 0x40,
    // where the list may not lead.
    std::vector<std::pair<uint16_t, uint16_t>> words;
  } cases[] = {
      {"capability inside the standard header", {{0x34, 0x3C}, {0x3C, 0x0010}}},
      {"list ends with id 0xFF", {{0x34, 0x80}, {0x80, 0x40FF}}},
      {"status without capability list", {{0x06, 0x0000}}},
      {"list that loops on itself", {{0x34, 0x80}, {0x80, 0x8005}}},
      {"two capabilities pointing at each other", {{0x34, 0x80}, {0x80, 0x9005}, {0x90, 0x8009}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The tree may still refer to the destroyed functions, so the walk must not run until Root has
    // attached a new port at the same place. The log is cleared too, or Cleared would report the
    // previous case's writes.
    fns_.clear();
    names_.clear();
    bed.Bus().ClearLog();
    auto& root = Root(1, 1);
    auto& ep = Endpoint("ep");
    // The words are written after Endpoint has placed its valid capability, so that they override
    // it.
    for (auto [offset, value] : c.words) ep.Set(offset, 2, value);
    root.Attach(0, 0, &ep);
    Walk();
    EXPECT_THAT(Cleared(), ElementsAre("root"));
    ExpectUntouched(ep);
    size_t cap_reads = 0;
    for (const tb::Access& a : bed.Bus().Log())
      if ((a.address & 0xFFF) >= 0x40 && a.address >> 12 == tb::PciExpress::Address(1, 0, 0, 0) >> 12) ++cap_reads;
    // The two looping lists have no end of their own, so only a limit on the number of entries
    // lets the walk return.
    EXPECT_LE(cap_reads, 48u);
  }
}

TEST_F(BusMasterTest, CapabilityLoopIsCutAfterFortyEightEntries) {
  auto& root = Root(1, 1);
  auto& ep = Endpoint("ep", -1);
  // 47 vendor capabilities (packed two bytes apart) in a loop-free chain, then PCI Express as the 48th.
  ep.Set(0x06, 1, 0x10);
  ep.Set(0x34, 1, 0x40);
  // Entry i sits at 0x40 + 2i and points to 0x42 + 2i, so the last of the 47 is at 0x9C and leads
  // to 0x9E. Pointers such as 0x42 have to be followed as they are: clearing their low two bits
  // would lead back to 0x40.
  for (int i = 0; i < 47; ++i) ep.Set(0x40 + 2 * i, 2, 0x09 | ((0x42 + 2 * i) << 8));
  ep.Set(0x40 + 2 * 47, 2, 0x0010);
  ep.Set(0x40 + 2 * 47 + 2, 2, 0x0002);  // endpoint
  root.Attach(0, 0, &ep);
  Walk();
  EXPECT_THAT(Cleared(), ElementsAre("ep", "root"));

  // One more in front and the capability lies past the cut.
  fns_.clear();
  names_.clear();
  bed.Bus().ClearLog();
  auto& root2 = Root(1, 1);
  auto& far = Endpoint("far", -1);
  far.Set(0x06, 1, 0x10);
  far.Set(0x34, 1, 0x40);
  // These 48 entries run from 0x40 to 0x9E and use up the limit, so the PCI Express capability at
  // 0xA0 would be the 49th.
  for (int i = 0; i < 48; ++i) far.Set(0x40 + 2 * i, 2, 0x09 | ((0x42 + 2 * i) << 8));
  far.Set(0x40 + 2 * 48, 2, 0x0010);
  root2.Attach(0, 0, &far);
  Walk();
  EXPECT_THAT(Cleared(), ElementsAre("root"));
}

TEST_F(BusMasterTest, BusNumbersThatLoopBackAreNotEnteredAgain) {
  // Below the root port (bus 1) a switch whose downstream port names bus 1
  // again, and a second one naming the switch's own bus 2.
  auto& root = Root(1, 3);
  auto& up = Port("up", 5, 1, 2, 3);
  auto& back_to_1 = Port("down to 1", 6, 2, 1, 3);
  auto& back_to_2 = Port("down to 2", 6, 2, 2, 3);
  auto& ep = Endpoint("ep");
  root.Attach(0, 0, &up);
  up.Attach(0, 0, &back_to_1);
  up.Attach(1, 0, &back_to_2);
  // Placed after both looping ports to show that refusing to enter them does not end the scan of
  // bus 2.
  up.Attach(2, 0, &ep);
  Walk();
  // Each name appears once: a port whose secondary bus was already visited is still cleared
  // itself, but its bus is not walked again.
  EXPECT_THAT(Cleared(), ElementsAre("down to 1", "down to 2", "ep", "up", "root"));
}

}  // namespace
