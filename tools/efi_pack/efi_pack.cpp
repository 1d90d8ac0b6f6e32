#include "tools/efi_pack/efi_pack.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "tools/common/cli.h"
#include "tools/common/siglist_file.h"
#include "tools/fv/depex.h"
#include "tools/fv/ffs_build.h"
#include "tools/fv/fv_read.h"
#include "tools/fv/guid_names.h"
#include "uefi/firmware_file_system.h"

namespace tools {

namespace {

constexpr const char* kUsage =
    "usage: efi-pack depex SOURCE -o OUT\n"
    "       efi-pack ffs --guid NAME|GUID --pe32 IMAGE [--depex BINARY] [--ui NAME] [--version TEXT]\n"
    "                    [--build N] [--align BYTES] -o OUT\n"
    "       efi-pack fv [--block-size BYTES] [--size BYTES] -o OUT FILE...\n"
    "       efi-pack show FILE\n"
    "       efi-pack -h | --help | --version\n"
    "Exit status: 0 done, 2 a usage error or bad input.";

// A bad input: the message names the file or the option.
struct Bad : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A wrong command line. It is a separate type from Bad because RunEfiPack prints the usage text
// after this one only.
struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A regular file, read whole: a folder, a device such as /dev/zero or a FIFO
// is refused by name, never read until memory runs out.
std::vector<uint8_t> ReadAll(const std::string& path) {
  try {
    return ReadFileBytes(path);
  } catch (const std::runtime_error& e) {
    throw Bad(e.what());
  }
}

// An output that is also an input would be replaced by what was made from
// it; refused before anything is read or written.
void CheckOutput(const std::string& out, const std::vector<std::string>& inputs) {
  for (const std::string& in : inputs) {
    std::error_code ec;
    if (out == in || std::filesystem::equivalent(out, in, ec))
      throw Bad("-o " + out + " is also an input; write the result to another file");
  }
}

// Whole or not at all: a build step stopped half-way leaves no half a file
// that looks finished.
void WriteAll(const std::string& path, const std::vector<uint8_t>& b) {
  AtomicFile out;
  // The second step is skipped when Open fails, so why holds the reason from the step that failed.
  std::string why;
  if (!out.Open(path, &why) || !out.Commit(b, &why)) throw Bad(why);
}

// Reads a decimal number, or a hexadecimal one after 0x or 0X, and refuses values above max.
// Callers rely on max when they narrow the result to 16 or 32 bits.
uint64_t Number(const std::string& option, const std::string& s, uint64_t max) {
  size_t used = 0;
  uint64_t v = 0;
  bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  try {
    // stoull takes a leading minus and wraps the value, so "-1" would come back as 2^64-1; a sign
    // in first place is refused here instead.
    if (s.empty() || s[0] == '-' || s[0] == '+') throw std::invalid_argument("sign");
    v = std::stoull(hex ? s.substr(2) : s, &used, hex ? 16 : 10);
  } catch (const std::exception&) {
    // Text without digits and values too large for 64 bits both end here; used = 0 sends them to
    // the common error below.
    used = 0;
  }
  // The whole text must have been consumed: "12k" stops with used = 2 against a size of 3 and is
  // refused, while "0x1F" gives used = 2, which equals 4 - 2.
  if (used == 0 || used != (hex ? s.size() - 2 : s.size()) || v > max)
    throw Usage(option + ": expected a number up to " + std::to_string(max) + ", not '" + s + "'");
  return v;
}

// Widens each character to one 16-bit unit, which is exact for ASCII. A multi-byte UTF-8 character
// is refused, since its bytes are all above 0x7E. No terminator is added here.
std::u16string Ucs2(const std::string& s, const std::string& option) {
  std::u16string out;
  for (unsigned char c : s) {
    // Names in firmware files are for people and tools: plain ASCII keeps every reader agreeing.
    if (c < 0x20 || c > 0x7E) throw Usage(option + ": printable ASCII only");
    out.push_back(c);
  }
  return out;
}

// Options of the form --name VALUE, plus positional arguments.
struct Args {
  std::map<std::string, std::string> opt;
  std::vector<std::string> rest;
};
// Reads a from index from onward. Each option takes the next word as its value, even if that word
// starts with a dash; a lone "-" counts as positional. With an empty known list, every option is
// refused.
Args Parse(const std::vector<std::string>& a, size_t from, const std::vector<std::string>& known) {
  Args r;
  for (size_t i = from; i < a.size(); ++i) {
    if (a[i].size() > 1 && a[i][0] == '-') {
      bool ok = false;
      for (const std::string& k : known) ok |= a[i] == k;
      if (!ok) throw Usage("unknown option " + a[i]);
      if (i + 1 >= a.size()) throw Usage(a[i] + " needs a value");
      // emplace keeps the first value and reports false on a repeat, so a second -o is an error
      // and not a silent override.
      if (!r.opt.emplace(a[i], a[i + 1]).second) throw Usage(a[i] + " is given twice");
      ++i;
    } else {
      r.rest.push_back(a[i]);
    }
  }
  return r;
}

// Returns the value of a required option. An option given with an empty value still counts as
// present.
std::string Need(const Args& a, const std::string& k) {
  auto it = a.opt.find(k);
  if (it == a.opt.end()) throw Usage(k + " is required");
  return it->second;
}

int CmdDepex(const Args& a) {
  if (a.rest.size() != 1) throw Usage("one SOURCE file");
  CheckOutput(Need(a, "-o"), a.rest);
  std::vector<uint8_t> bin;
  std::string error;
  std::vector<uint8_t> text = ReadAll(a.rest[0]);
  if (!fv::CompileDepex(std::string(text.begin(), text.end()), &bin, &error)) throw Bad(a.rest[0] + ": " + error);
  WriteAll(Need(a, "-o"), bin);
  return 0;
}

int CmdFfs(const Args& a) {
  if (!a.rest.empty()) throw Usage("unexpected argument " + a.rest[0]);
  std::vector<std::string> inputs = {Need(a, "--pe32")};
  if (a.opt.count("--depex")) inputs.push_back(a.opt.at("--depex"));
  CheckOutput(Need(a, "-o"), inputs);
  EFI_GUID name;
  std::string guid = Need(a, "--guid");
  if (!fv::GuidByName(guid, &name)) throw Usage("--guid: not a driver name or a GUID: " + guid);
  std::vector<fv::Bytes> sections;
  if (auto it = a.opt.find("--depex"); it != a.opt.end()) {
    std::vector<uint8_t> bin = ReadAll(it->second);
    fv::Depex d;
    std::string error;
    if (!fv::DecodeDepex(bin.data(), bin.size(), &d, &error)) throw Bad(it->second + ": " + error);
    sections.push_back(fv::MakeSection(EFI_SECTION_DXE_DEPEX, bin));
  }
  std::string image = Need(a, "--pe32");
  std::vector<uint8_t> pe = ReadAll(image);
  if (pe.size() < 2 || pe[0] != 'M' || pe[1] != 'Z') throw Bad(image + ": not a PE image (no MZ header)");
  sections.push_back(fv::MakeSection(EFI_SECTION_PE32, pe));
  if (auto it = a.opt.find("--ui"); it != a.opt.end())
    sections.push_back(fv::MakeSection(EFI_SECTION_USER_INTERFACE, fv::UserInterfaceBody(Ucs2(it->second, "--ui"))));
  if (auto it = a.opt.find("--version"); it != a.opt.end()) {
    uint64_t build = a.opt.count("--build") ? Number("--build", a.opt.at("--build"), 0xFFFF) : 0;
    sections.push_back(fv::MakeSection(EFI_SECTION_VERSION,
                                       fv::VersionBody(static_cast<uint16_t>(build), Ucs2(it->second, "--version"))));
  } else if (a.opt.count("--build")) {
    throw Usage("--build goes with --version");
  }
  uint32_t align = 1;
  if (auto it = a.opt.find("--align"); it != a.opt.end()) {
    align = static_cast<uint32_t>(Number("--align", it->second, 1u << 24));
    uint8_t attributes;
    if (!fv::AlignmentAttributes(align, &attributes))
      throw Usage("--align: a file's data alignment is 1, 8, 16, 128, 512 or a power of two from 1 KiB to 16 MiB");
  }
  WriteAll(Need(a, "-o"), fv::MakeFile(name, EFI_FV_FILETYPE_DRIVER, fv::JoinSections(sections), align));
  return 0;
}

int CmdFv(const Args& a) {
  if (a.rest.empty()) throw Usage("no firmware files given");
  CheckOutput(Need(a, "-o"), a.rest);
  fv::VolumeOptions o;
  if (a.opt.count("--block-size"))
    o.block_size = static_cast<uint32_t>(Number("--block-size", a.opt.at("--block-size"), 0x80000000u));
  if (a.opt.count("--size")) o.size = Number("--size", a.opt.at("--size"), UINT64_MAX);  // MakeVolume bounds it
  std::vector<fv::Bytes> files;
  for (const std::string& f : a.rest) files.push_back(ReadAll(f));
  fv::Bytes volume;
  std::string error;
  if (!fv::MakeVolume(files, o, &volume, &error)) {
    // "file N" in the builder's message is the Nth file named here.
    throw Bad(error);
  }
  WriteAll(Need(a, "-o"), volume);
  return 0;
}

// Types outside the list give "unknown", so a listing can go on past them.
const char* SectionName(uint8_t t) {
  switch (t) {
    case EFI_SECTION_COMPRESSION:
      return "COMPRESSION";
    case EFI_SECTION_GUID_DEFINED:
      return "GUID_DEFINED";
    case EFI_SECTION_DISPOSABLE:
      return "DISPOSABLE";
    case EFI_SECTION_PE32:
      return "PE32";
    case EFI_SECTION_PIC:
      return "PIC";
    case EFI_SECTION_TE:
      return "TE";
    case EFI_SECTION_DXE_DEPEX:
      return "DXE_DEPEX";
    case EFI_SECTION_VERSION:
      return "VERSION";
    case EFI_SECTION_USER_INTERFACE:
      return "USER_INTERFACE";
    case EFI_SECTION_COMPATIBILITY16:
      return "COMPATIBILITY16";
    case EFI_SECTION_FIRMWARE_VOLUME_IMAGE:
      return "FIRMWARE_VOLUME_IMAGE";
    case EFI_SECTION_FREEFORM_SUBTYPE_GUID:
      return "FREEFORM_SUBTYPE_GUID";
    case EFI_SECTION_RAW:
      return "RAW";
    case EFI_SECTION_PEI_DEPEX:
      return "PEI_DEPEX";
    case EFI_SECTION_MM_DEPEX:
      return "MM_DEPEX";
  }
  return "unknown";
}

// Turns little-endian 16-bit text into a narrow string, stopping at a zero unit or after n bytes.
// The bytes 41 00 42 00 00 00 give "AB"; units from 0x80 up become '?', and an odd last byte is
// ignored.
std::string Text16(const uint8_t* p, uint64_t n) {
  std::string s;
  for (uint64_t i = 0; i + 1 < n; i += 2) {
    uint16_t c = static_cast<uint16_t>(p[i] | p[i + 1] << 8);
    if (c == 0) break;
    s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return s;
}

// Prints one file and its sections. v must be the start of the whole buffer that was parsed, not
// of this file, because the section offsets are added to it.
void ShowFile(const uint8_t* v, const fv::FileInfo& f, std::ostream& out) {
  char head[160];
  snprintf(head, sizeof head, "file %s at 0x%llX: type 0x%02X, attributes 0x%02X, %llu bytes\n",
           fv::GuidName(f.name).c_str(), static_cast<unsigned long long>(f.offset), f.type, f.attributes,
           static_cast<unsigned long long>(f.size));
  out << head;
  for (const fv::SectionInfo& s : f.sections) {
    out << "  section " << SectionName(s.type) << ", " << s.body_size << " bytes";
    if (s.type == EFI_SECTION_USER_INTERFACE) out << ": " << Text16(v + s.body, s.body_size);
    // The first two bytes are the build number, low byte first: 05 01 prints as 261. The text
    // follows them, and the size test keeps the subtraction from wrapping.
    if (s.type == EFI_SECTION_VERSION && s.body_size >= 2)
      out << ": build " << (v[s.body] | v[s.body + 1] << 8) << ", " << Text16(v + s.body + 2, s.body_size - 2);
    out << "\n";
    if (s.type == EFI_SECTION_DXE_DEPEX) {
      fv::Depex d;
      std::string error;
      if (!fv::DecodeDepex(v + s.body, s.body_size, &d, &error)) {
        out << "    (malformed: " << error << ")\n";
        // A broken expression is noted in the listing, and the remaining sections are still shown.
        continue;
      }
      std::string src = fv::DepexSource(d);
      // DepexSource ends each line with a newline, so this loop also prints the final END.
      for (size_t at = 0, nl; (nl = src.find('\n', at)) != std::string::npos; at = nl + 1)
        out << "    " << src.substr(at, nl - at) << "\n";
    }
  }
}

// Accepts a volume or a lone firmware file, told apart by the _FVH signature, and brings both to a
// list of files for one printing loop.
int CmdShow(const Args& a, std::ostream& out) {
  if (a.rest.size() != 1) throw Usage("one FILE");
  std::vector<uint8_t> b = ReadAll(a.rest[0]);
  fv::FvError e;
  fv::VolumeInfo vol;
  constexpr size_t kSignature = offsetof(EFI_FIRMWARE_VOLUME_HEADER, Signature);
  // The size is tested first so that the four signature bytes can be read from a short or empty
  // input.
  bool is_volume = b.size() >= kSignature + 4 && b[kSignature] == '_' && b[kSignature + 1] == 'F' &&
                   b[kSignature + 2] == 'V' && b[kSignature + 3] == 'H';
  if (is_volume) {
    if (!fv::ReadVolume(b.data(), b.size(), &vol, &e)) throw Bad(a.rest[0] + ": " + fv::FvErrorText(e));
    out << "volume " << fv::GuidName(vol.file_system) << ", " << vol.length << " bytes in blocks of " << vol.block_size
        << ", attributes " << std::hex << "0x" << vol.attributes << std::dec << "\n";
  } else {
    // A lone firmware file, as efi-pack ffs writes it.
    fv::FileInfo f;
    if (!fv::ReadFileAt(b.data(), b.size(), 0, true, true, false, &f, &e))
      throw Bad(a.rest[0] + ": " + fv::FvErrorText(e));
    // A lone file has to fill the input exactly: a 100-byte file in a 104-byte input is refused
    // with "4 bytes after the file".
    if (f.size != b.size()) throw Bad(a.rest[0] + ": " + std::to_string(b.size() - f.size) + " bytes after the file");
    vol.files.push_back(f);
  }
  for (const fv::FileInfo& f : vol.files) ShowFile(b.data(), f, out);
  return 0;
}

}  // namespace

int RunEfiPack(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  try {
    if (args.empty()) throw Usage("no command");
    const std::string& cmd = args[0];
    if (cmd == "-h" || cmd == "--help") {
      out << kUsage << "\n";
      return kExitSuccess;
    }
    // This holds only for the first word; after ffs, --version is an option that takes the version
    // text.
    if (cmd == "--version") {
      out << VersionLine("efi-pack") << "\n";
      return kExitSuccess;
    }
    // Parsing starts at index 1 to skip the command, and the list names the options this command
    // accepts.
    if (cmd == "depex") return CmdDepex(Parse(args, 1, {"-o"}));
    if (cmd == "ffs")
      return CmdFfs(Parse(args, 1, {"-o", "--guid", "--pe32", "--depex", "--ui", "--version", "--build", "--align"}));
    if (cmd == "fv") return CmdFv(Parse(args, 1, {"-o", "--block-size", "--size"}));
    if (cmd == "show") return CmdShow(Parse(args, 1, {}), out);
    throw Usage("unknown command " + cmd);
  } catch (const Usage& e) {
    err << "efi-pack: " << e.what() << "\n" << kUsage << "\n";
    return kExitBadInput;
  } catch (const Bad& e) {
    err << "efi-pack: " << e.what() << "\n";
    return kExitBadInput;
  }
}

}  // namespace tools
