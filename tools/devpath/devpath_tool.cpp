#include "tools/devpath/devpath_tool.h"

#include <cstdio>
#include <stdexcept>

#include "lib/devpath/devpath.h"
#include "lib/devpath/devpath_text.h"
#include "lib/service/service.h"
#include "testbed/core/testbed.h"
#include "tools/common/cli.h"
#include "tools/common/siglist_file.h"
#include "tools/devpath/devpath_input.h"

namespace tools {

namespace {

constexpr char kUsage[] =
    "usage: efi-devpath [--display-only] [--no-shortcuts] [--load-option] [--efivarfs] (--hex HEX | FILE)\n"
    "       efi-devpath -h | --help | --version\n";

constexpr char kHelp[] =
    "Prints the text of a binary device path, or of each path of a load option, with\n"
    "the firmware library's own converter.\n"
    "\n"
    "  --hex HEX        the path as hex digits (an optional 0x first; blanks, ':' and\n"
    "                   '-' between bytes are ignored), instead of a FILE\n"
    "  --load-option    the input is an EFI_LOAD_OPTION (a Boot#### variable)\n"
    "  --efivarfs       the input starts with efivarfs's 4-byte attribute word\n"
    "  --display-only   the shorter display form\n"
    "  --no-shortcuts   vendor nodes by GUID, not by their short names\n"
    "\n"
    "Exit status: 0 printed, 2 a usage error or input that is no path or load option.\n";

// Ten characters and the NUL fit in b; 1 becomes "0x00000001".
std::string Hex32(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

}  // namespace

// The converter is given no size, so path must hold a whole path with its end node. The text it
// returns is a pool block that this function must free, after copying it and while the pool
// services are still set up.
std::optional<std::string> DevicePathText(const std::vector<uint8_t>& path, bool display_only, bool shortcuts) {
  auto* dp = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data());
  CHAR16* text = ConvertDevicePathToText(dp, display_only, shortcuts);
  if (text == nullptr) return std::nullopt;
  std::u16string wide;
  for (const CHAR16* c = text; *c != 0; ++c) wide.push_back(*c);
  PoolFree(text);
  return Utf8(wide);
}

std::optional<std::string> PathText(const uint8_t* path, size_t size) {
  tb::TestBed bed;
  ServiceCapture(bed.SystemTable());
  std::vector<uint8_t> copy(path, path + size);
  std::optional<std::string> text;
  if (DevPathIsValid(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(copy.data())))
    text = DevicePathText(copy, false, true);
  gService = {};
  return text;
}

// Arguments are handled from left to right, and the first error, -h or --version ends the run
// without a look at the rest.
int RunEfiDevpath(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool display_only = false, shortcuts = true, load_option = false, efivarfs = false;
  std::optional<std::string> hex, file;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--display-only") {
      display_only = true;
    } else if (a == "--no-shortcuts") {
      shortcuts = false;
    } else if (a == "--load-option") {
      load_option = true;
    } else if (a == "--efivarfs") {
      efivarfs = true;
    } else if (a == "--hex") {
      if (i + 1 >= args.size()) {
        err << "efi-devpath: --hex needs a value\n" << kUsage;
        return kExitBadInput;
      }
      if (hex || file) {
        err << "efi-devpath: one path at a time: --hex HEX or a FILE\n" << kUsage;
        return kExitBadInput;
      }
      // The next argument is taken as it stands, even if it begins with '-'; ++i keeps the loop
      // from reading it again as an option or a file.
      hex = args[++i];
    } else if (a == "-h" || a == "--help") {
      out << kUsage << "\n" << kHelp;
      return kExitSuccess;
    } else if (a == "--version") {
      out << VersionLine("efi-devpath") << "\n";
      return kExitSuccess;
    } else if (!a.empty() && a[0] == '-') {
      // A lone "-" ends here too, as an unknown option and not as standard input.
      err << "efi-devpath: unknown option " << a << "\n" << kUsage;
      return kExitBadInput;
    } else if (hex || file) {
      err << "efi-devpath: one path at a time: --hex HEX or a FILE\n" << kUsage;
      return kExitBadInput;
    } else {
      file = a;
    }
  }
  if (!hex && !file) {
    err << "efi-devpath: no path given\n" << kUsage;
    return kExitBadInput;
  }

  std::vector<uint8_t> input;
  std::string source = hex ? "hex input" : *file;
  if (hex) {
    if (auto fault = ParseHex(*hex, &input)) {
      err << "efi-devpath: " << source << ": character " << fault->offset << ": " << fault->what << "\n";
      return kExitBadInput;
    }
  } else {
    try {
      input = ReadFileBytes(*file);
    } catch (const std::runtime_error& e) {
      // ReadFileBytes already names the file in its message, so source is not added.
      err << "efi-devpath: " << e.what() << "\n";
      return kExitBadInput;
    }
  }

  // Linux's efivarfs puts the variable's 4-byte attribute word first.
  size_t base = 0;
  if (efivarfs) {
    if (input.size() < 4) {
      err << "efi-devpath: " << source << ": byte offset 0: shorter than the 4-byte efivarfs attribute word\n";
      return kExitBadInput;
    }
    // malformed adds base back, so reported offsets count from the start of the input: a fault at
    // 10 after the word shows as 14.
    base = 4;
  }
  const uint8_t* data = input.data() + base;
  size_t size = input.size() - base;
  // Returns the exit status, so a caller can report and leave in one statement.
  auto malformed = [&](const InputFault& f, const char* what) {
    err << "efi-devpath: " << source << ": malformed " << what << " at byte offset " << (base + f.offset) << ": "
        << f.what << "\n";
    return kExitBadInput;
  };

  std::vector<std::pair<size_t, size_t>> paths;
  LoadOption option;
  if (load_option) {
    if (auto fault = ParseLoadOption(data, size, &option)) return malformed(*fault, "load option");
    paths = option.paths;
  } else {
    size_t path_size = 0;
    if (auto fault = CheckDevicePath(data, size, &path_size)) return malformed(*fault, "device path");
    // A bare path must use up the whole input. In a load option the bytes after the list are
    // optional data, so that branch has no such test.
    if (path_size != size) {
      return malformed({path_size, std::to_string(size - path_size) + " bytes follow the end node"}, "device path");
    }
    paths.emplace_back(0, path_size);
  }

  // The converter runs as in firmware, over the test bed's pool.
  tb::TestBed bed;
  // gService is global while bed is local, so both ways out below clear it before bed is
  // destroyed.
  ServiceCapture(bed.SystemTable());
  std::vector<std::string> texts;
  for (const auto& [off, len] : paths) {
    // A buffer of its own for each path, ending with that path's end node. off counts from data,
    // so an attribute word is already behind it.
    std::vector<uint8_t> path(data + off, data + off + len);
    std::optional<std::string> text;
    // A failed validity check and a null conversion both leave text empty and share the message
    // below.
    if (DevPathIsValid(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()))) {
      text = DevicePathText(path, display_only, shortcuts);
    }
    if (!text) {
      gService = {};
      return malformed({off, "the converter refused the path"}, "device path");
    }
    texts.push_back(*text);
  }
  gService = {};

  if (load_option) {
    out << "Description: " << Utf8(option.description) << "\n";
    out << "Attributes: " << Hex32(option.attributes) << "\n";
    // At least one such line appears, since ParseLoadOption refuses a list of length 0.
    for (const std::string& t : texts) out << "Path: " << t << "\n";
    out << "Optional data: " << option.optional_size << " bytes\n";
  } else {
    // Without --load-option, paths received exactly one entry, so texts[0] exists here.
    out << texts[0] << "\n";
  }
  return kExitSuccess;
}

}  // namespace tools
