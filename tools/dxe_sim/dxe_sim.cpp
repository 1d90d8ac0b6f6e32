/*
 * Turns a command line into one simulated boot: it parses the options, reads the scenario as
 * strict JSON, builds the optional firmware volume and the Simulation, boots, and writes the
 * report to out and messages to err. The calls on Simulation depend on their order: Load comes
 * before HasTpm and Boot, and Boot before Report, Trace and TcgLog. A failure before the boot
 * returns kExitBadInput at once. After the boot its own status is returned, unless an output file
 * cannot be committed.
 */
#include "tools/dxe_sim/dxe_sim.h"

#include <filesystem>

#include "tools/common/cli.h"
#include "tools/common/siglist_file.h"
#include "tools/dxe_sim/simulation.h"

namespace tools {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: dxe-sim [--json] [--trace FILE] [--tcg-log FILE] [--images DIR | --fv VOLUME] SCENARIO\n"
    "       dxe-sim -h | --help | --version\n";

constexpr const char* kHelp =
    "Boots the shipped images on the platform a scenario file describes and reports\n"
    "what each driver did (scenarios/scenario.schema.json documents the fields).\n"
    "\n"
    "  --json            the report as JSON instead of text\n"
    "  --trace FILE      the boot as Chrome trace events (chrome://tracing, Perfetto)\n"
    "  --tcg-log FILE    the TPM event log, TCG crypto-agile binary form (tpm2_eventlog)\n"
    "  --images DIR      the folder holding the .efi images\n"
    "  --fv VOLUME       the drivers of a firmware volume, dispatched by their dependencies\n"
    "\n"
    "Exit status: 0 the boot ran every phase, 1 a driver stopped the boot,\n"
    "2 a usage error or bad input (the message names the option, file or field).\n";

}  // namespace

int RunDxeSim(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool json = false;
  std::string trace, tcg_log, scenario, images, volume;
  // Prints the reason and the short usage, not the full help, and yields the status so that a
  // check can return it in one statement.
  auto usage = [&](const std::string& why) {
    err << "dxe-sim: " << why << "\n" << kUsage;
    return kExitBadInput;
  };
  // Arguments are handled left to right, so --help or --version wins over a mistake after it but
  // not over one before it.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      out << kUsage << "\n" << kHelp;
      return kExitSuccess;
    } else if (a == "--version") {
      out << VersionLine("dxe-sim") << "\n";
      return kExitSuccess;
    } else if (a == "--json") {
      json = true;
    } else if (a == "--trace" || a == "--tcg-log" || a == "--images" || a == "--fv") {
      // The next argument is taken as the value whatever it looks like: "--trace --json" names a
      // file called --json. When an option is repeated, its last value counts.
      if (i + 1 >= args.size()) return usage(a + " needs a value");
      (a == "--trace" ? trace : a == "--tcg-log" ? tcg_log : a == "--images" ? images : volume) = args[++i];
    } else if (!a.empty() && a[0] == '-') {
      return usage("unknown option " + a);
    } else if (scenario.empty()) {
      scenario = a;
    } else {
      return usage("one scenario at a time");
    }
  }
  if (scenario.empty()) return usage("no scenario given");
  // An empty string stands for an option that was not given, so --fv "" passes this check and no
  // volume is read.
  if (!images.empty() && !volume.empty()) return usage("--images and --fv exclude each other");
  // With an error code passed in, is_directory does not throw; a path that cannot be examined
  // simply counts as not a folder.
  std::error_code ec;
  if (!images.empty() && !fs::is_directory(images, ec)) {
    err << "dxe-sim: --images " << images << ": not a folder\n";
    return kExitBadInput;
  }
  // The JSON library's exceptions derive from std::exception and not from std::runtime_error, so
  // they need a handler of their own.
  nlohmann::json doc;
  try {
    doc = ParseStrictJson(ReadFileBytes(scenario));
  } catch (const nlohmann::json::exception& e) {
    err << "dxe-sim: " << scenario << ": " << e.what() << "\n";
    return kExitBadInput;
  } catch (const std::runtime_error& e) {  // names the file, or the key given twice
    // A FieldError gets the scenario's name put in front; other runtime errors are printed as they
    // come.
    err << "dxe-sim: " << (dynamic_cast<const FieldError*>(&e) != nullptr ? scenario + ": " : "") << e.what() << "\n";
    return kExitBadInput;
  }
  std::unique_ptr<FvBoot> fv;
  if (!volume.empty()) {
    try {
      fv = std::make_unique<FvBoot>(volume);
    } catch (const std::runtime_error& e) {  // names the volume, the offset and the check
      err << "dxe-sim: " << e.what() << "\n";
      return kExitBadInput;
    }
  }
  // The volume is handed over here, so fv must not be used below.
  auto sim = std::make_unique<Simulation>(fs::path(scenario), images, std::move(fv));
  try {
    sim->Load(doc);
  } catch (const std::runtime_error& e) {  // a FieldError names the field
    err << "dxe-sim: " << scenario << ": " << e.what() << "\n";
    return kExitBadInput;
  }
  if (!tcg_log.empty() && !sim->HasTpm()) {
    err << "dxe-sim: --tcg-log: the scenario's platform has no TPM (platform.tpm: tcg2 or tcg)\n";
    return kExitBadInput;
  }
  // The output files are made before the boot, so a folder that cannot take
  // them costs no boot, and appear whole at its end.
  AtomicFile trace_file, log_file;
  // An option that was not given leaves its file unopened, and IsOpen tells the two cases apart
  // after the boot.
  std::string why;
  if ((!trace.empty() && !trace_file.Open(trace, &why)) || (!tcg_log.empty() && !log_file.Open(tcg_log, &why))) {
    err << "dxe-sim: " << why << "\n";
    return kExitBadInput;
  }
  std::string stopped;
  // A stopped boot still gets its report and output files; rc is only looked at after them.
  int rc = sim->Boot(&stopped);
  ReportDoc report = sim->Report();
  // File names from the command line need not be UTF-8.
  if (json)
    out << report.dump(2, ' ', false, ReportDoc::error_handler_t::replace) << "\n";
  else
    PrintReportText(report, out);
  // The trace is committed first, and if that fails the event log is not committed.
  if ((trace_file.IsOpen() &&
       !trace_file.Commit(sim->Trace().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", &why)) ||
      (log_file.IsOpen() && !log_file.Commit(sim->TcgLog(), &why))) {
    err << "dxe-sim: " << why << "\n";
    return kExitBadInput;
  }
  if (rc != 0) err << "dxe-sim: " << scenario << ": the boot stopped in " << stopped << "\n";
  return rc;
}

}  // namespace tools
