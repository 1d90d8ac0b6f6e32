// NvmeFeaturePolicyDxe.efi on whole platforms: a series-2 chipset whose root
// port 5 answers at 0:1C.4, NVMe controllers arriving before and after the
// driver starts, and the feature and pads the boot leaves. Each scenario is
// also held to the host build on every chipset access, in order.
#include "lib/gpio/chipset.h"
#include "lib/gpio/pads.h"
#include "platform/setup_variables.h"
#include "testbed/core/device_path_builder.h"
#include "testbed/hw/chipset.h"
#include "testbed/protocols/nvme.h"
#include "testbed/protocols/pcd.h"
#include "testbed/protocols/pci_io.h"
#include "tests/system/scenario.h"

namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Bits 16 to 23 hold the group and the low 16 bits the pad, so 0x04090023 is group 9, pad 0x23 =
// 35. The driver gets this packed form through the PCD, while Platform(), PadA() and PadB()
// address the same pads as (3, 7) and (9, 35); change both forms together.
constexpr GPIO_PAD kPadA = 0x04030007;  // group 3 pad 7
constexpr GPIO_PAD kPadB = 0x04090023;  // group 9 pad 35, output lock set
// NVMe admin opcodes: Get Features and Set Features.
constexpr unsigned kGet = 0x0A, kSet = 0x09;

// A controller behind the bus 0 root port at rp_device, rp_function. The feature value seeds both
// the current and the saved copy, and set_answer is how the model replies to a Set Features
// command.
struct Controller {
  uint8_t rp_device, rp_function;
  uint32_t feature;
  tb::NvmeController::Answer set_answer = {};
};

// Needs the "pci" and "controllers" objects that Platform() makes. The name is the key by which
// Nvme() and RecordControllers() find the model again.
tb::NvmeController& AddController(sys::World& w, const std::string& name, const Controller& c) {
  auto& n = w.Make<tb::NvmeController>(name);
  // The value and the answer go in before Install(), because a driver that is already running can
  // be notified from there and send its commands at once.
  n.current = n.saved = c.feature;
  n.set_answer = c.set_answer;
  // Root port first, then device 0, function 0 behind it, then namespace 1. The root port node is
  // what sets the scenarios' controllers apart.
  auto& path = w.Make<std::vector<uint8_t>>(
      name + " path", tb::DevicePath().PciRoot(0).Pci(c.rp_device, c.rp_function).Pci(0, 0).Nvme(1).Bytes());
  EFI_HANDLE h = w.Get<tb::PciIoDevices>("pci").Add({path, 0, 3, 0, 0});
  w.Get<std::vector<std::string>>("controllers").push_back(name);
  n.Install(w.bed, h);
  return n;
}

// The platform with the controllers installed now; Arrivals() adds the rest later.
std::function<void(sys::World&)> Platform(uint8_t token, uint8_t feature, uint8_t level, std::vector<Controller> now) {
  // Captured by copy: the function is kept in the scenario table and runs long after Platform()
  // has returned.
  return [=](sys::World& w) {
    auto& chip = w.Make<tb::Chipset>("chip", w.bed.Bus(), w.bed.Hardware().Pci(), kChipsetSeries2);
    // Root port 5 takes the first of these functions, so token 5 leads to 0:1C.4, where the
    // scenarios put the controller that is to be configured.
    chip.Window().SetRootPortFunctions(1, {4, 5, 6, 7});
    // With the output lock set, the driver has to open the lock around its write to pad B.
    chip.Window().SetOutputLock(9, 35, true);
    // The pads start with opposite output bits (bit 0): A low, B high. Level 0 therefore shows as
    // a change on pad B and level 1 as a change on pad A.
    chip.Window().SetPadConfig(3, 7, 0x44000200);
    chip.Window().SetPadConfig(9, 35, 0x44000201);
    auto& pcd = w.Make<tb::PcdModel>("pcd");
    pcd.values = {{392, token}, {368, kPadA}, {347, kPadB}};  // root port, pad A, pad B
    pcd.Install(w.bed);
    std::vector<uint8_t> setup(2266, 0);
    setup[1647] = feature;
    setup[20] = level;
    w.bed.SetVariable(u"Setup", gSetupVariableGuid, setup);
    w.Make<tb::PciIoDevices>("pci");
    w.Make<std::vector<std::string>>("controllers");
    // Names follow the position in the list, "nvme0" first, and the checks rely on that. This loop
    // stays last, since AddController() looks up objects made above.
    for (size_t i = 0; i < now.size(); ++i) AddController(w, "nvme" + std::to_string(i), now[i]);
  };
}

sys::Step Arrive(const std::string& name, const Controller& c) {
  return sys::Do(name + " arrives", [=](sys::World& w) { AddController(w, name, c); });
}

// What each controller saw and holds joins the results both builds must agree on.
sys::Step RecordControllers() {
  return sys::Do("controllers recorded", [](sys::World& w) {
    for (const std::string& name : w.Get<std::vector<std::string>>("controllers")) {
      const auto& n = w.Get<tb::NvmeController>(name);
      std::ostringstream o;
      o << name << " feature " << n.current << "/" << n.saved;
      // Flags is a byte and would print as a character without the conversion to unsigned.
      // std::hex stays in force for the rest of the line, while the feature values before it are
      // decimal.
      for (const auto& c : n.commands)
        o << std::hex << " [op " << c.cmd.Cdw0.Opcode << " flags " << unsigned{c.cmd.Flags} << " nsid "
          << c.namespace_id << " cdw10 " << c.cmd.Cdw10 << " cdw11 " << c.cmd.Cdw11 << " timeout " << c.timeout << "]";
      w.results.push_back(o.str());
    }
  });
}

// The scenario's own steps run ahead of the common boot, and the recording comes last so that it
// takes in commands sent at any stage. An empty list gives just the boot and the recording.
std::vector<sys::Step> Then(std::vector<sys::Step> first) {
  for (sys::Step& s : sys::WholeBoot()) first.push_back(s);
  first.push_back(RecordControllers());
  return first;
}

tb::NvmeController& Nvme(sys::World& w, const std::string& name) { return w.Get<tb::NvmeController>(name); }
uint32_t PadA(sys::World& w) { return w.Get<tb::Chipset>("chip").Window().PadConfig(3, 7); }
uint32_t PadB(sys::World& w) { return w.Get<tb::Chipset>("chip").Window().PadConfig(9, 35); }

const sys::Scenario kScenarios[] = {
    {.name = "feature switched on, pad B driven low",
     .drivers = {&sys::kNvmeFeature},
     // A controller below another root port first; two arrive together later,
     // the configured one second.
     .platform = Platform(5, 1, 0, {{0x1D, 0, 0}}),
     .steps = Then({sys::Do("two controllers arrive together",
                            [](sys::World& w) {
                              // At TPL_NOTIFY the protocol notifications stay pending, so both
                              // controllers are in place before the driver hears of either. One
                              // notification may then stand for two new handles.
                              EFI_TPL old = w.bed.BootServices()->RaiseTPL(TPL_NOTIFY);
                              // The neighbouring function of the same root port device, installed
                              // first: a driver that looked only at the first new handle would
                              // miss the wanted one.
                              AddController(w, "other", {0x1C, 5, 0});
                              AddController(w, "wanted", {0x1C, 4, 0});
                              w.bed.BootServices()->RestoreTPL(old);
                            })}),
     .check =
         [](sys::World& w, const sys::Outcome& o) {
           EXPECT_THAT(o.steps, Each(std::string("ok")));
           EXPECT_THAT(Nvme(w, "nvme0").commands, IsEmpty());
           EXPECT_THAT(Nvme(w, "other").commands, IsEmpty());
           auto& n = Nvme(w, "wanted");
           // An assertion, since the lines below index both commands and must not run on a shorter
           // list.
           ASSERT_EQ(2u, n.commands.size());
           EXPECT_EQ(kGet, n.commands[0].cmd.Cdw0.Opcode);
           EXPECT_EQ(0xD8u, n.commands[0].cmd.Cdw10);
           EXPECT_EQ(kSet, n.commands[1].cmd.Cdw0.Opcode);
           // Bit 31 is the Save bit of Set Features and the low byte the feature identifier:
           // 0x80000000 | 0xD8. With Save set the saved value changes along with the current one,
           // hence both are 1 below.
           EXPECT_EQ(0x800000D8u, n.commands[1].cmd.Cdw10);
           EXPECT_EQ(1u, n.commands[1].cmd.Cdw11);
           EXPECT_EQ(1u, n.current);
           EXPECT_EQ(1u, n.saved);
           EXPECT_EQ(0x44000200u, PadA(w));
           // Level 0 cleared bit 0: 0x44000201 became 0x44000200.
           EXPECT_EQ(0x44000200u, PadB(w));
           EXPECT_EQ(2u, w.Get<tb::Chipset>("chip").Sideband().messages.size());  // lock opened, closed
           EXPECT_TRUE(w.Get<tb::Chipset>("chip").Window().OutputLocked(9, 35));
         }},
    {.name = "feature switched off, pad A driven high",
     .drivers = {&sys::kNvmeFeature},
     .platform = Platform(5, 0, 1, {{0x1C, 4, 1}}),
     .steps = Then({}),
     .check =
         [](sys::World& w, const sys::Outcome& o) {
           // The feature starts at 1 and Setup asks for 0, so the read is followed by a write.
           EXPECT_THAT(Nvme(w, "nvme0").Opcodes(), ElementsAre(kGet, kSet));
           EXPECT_EQ(0u, Nvme(w, "nvme0").saved);
           EXPECT_EQ(0x44000201u, PadA(w));
           EXPECT_EQ(0x44000201u, PadB(w));
         }},
    {.name = "device refuses the feature, pads untouched",
     .drivers = {&sys::kNvmeFeature},
     .platform = Platform(5, 1, 1, {}),
     .steps = Then({Arrive("nvme", {0x1C, 4, 0, {.status_code = 6}})}),
     .check =
         [](sys::World& w, const sys::Outcome& o) {
           EXPECT_THAT(Nvme(w, "nvme").Opcodes(), ElementsAre(kGet, kSet));
           EXPECT_EQ(0u, Nvme(w, "nvme").current);
           // Level 1 would have turned this into 0x44000201; the starting value shows that the
           // refused Set Features kept the driver from the pads.
           EXPECT_EQ(0x44000200u, PadA(w));
           EXPECT_EQ(0x44000201u, PadB(w));
         }},
    {.name = "root port token 0, driver off",
     .drivers = {&sys::kNvmeFeature},
     .platform = Platform(0, 1, 1, {{0x1C, 4, 0}}),
     .steps = Then({}),
     .check = [](sys::World& w, const sys::Outcome& o) { EXPECT_THAT(Nvme(w, "nvme0").commands, IsEmpty()); }},
    {.name = "all three drivers with the NVMe platform",
     .drivers = {&sys::kImageAuth, &sys::kNvmeFeature, &sys::kRouterPlatform},
     .platform = Platform(5, 1, 1, {{0x1C, 4, 0}}),
     .steps = Then({}),
     .check =
         [](sys::World& w, const sys::Outcome& o) {
           EXPECT_THAT(Nvme(w, "nvme0").Opcodes(), ElementsAre(kGet, kSet));
           EXPECT_EQ(0x44000201u, PadB(w));
         }},
};

class NvmeBoot : public ::testing::TestWithParam<sys::Scenario> {};

// Each table entry becomes a test of its own, so a new scenario needs only an entry in kScenarios.
TEST_P(NvmeBoot, ImagesAndHostBuildAgree) { sys::Run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Scenarios, NvmeBoot, ::testing::ValuesIn(kScenarios), sys::ScenarioName);

}  // namespace
