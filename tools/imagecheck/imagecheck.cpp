/*
 * Runs a firmware driver's Secure Boot decision on image files inside a simulated platform and
 * reports the outcome. RunImageCheckShowing turns the arguments into Options and the variables
 * into Settings, then goes to CheckImages or to the dbx update comparison; both share one loaded
 * DriverSession among all images. For each image CheckImage builds a new platform, sets the
 * variables, starts the driver, asks for the verdict and reads digests and matched certificates
 * from the calls the crypto service recorded. ImageDigest takes the same path to get a single
 * digest. The exit status follows from the tallies, bad input before refusals.
 */
#include "tools/imagecheck/imagecheck.h"

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>

#include "lib/base/mem.h"
#include "platform/crypto_service.h"
#include "platform/image_verify_ready.h"
#include "testbed/protocols/crypto_match.h"
#include "tools/common/cli.h"
#include "tools/common/report.h"
#include "tools/common/siglist.h"
#include "tools/common/siglist_file.h"
#include "tools/imagecheck/corpus.h"
#include "tools/imagecheck/efivars.h"
#include "tools/sim/secure_boot_bench.h"
#include "uefi/guids.h"
#include "uefi/image_execution_info.h"
#include "uefi/image_security.h"
#include "uefi/signature_list.h"

namespace tools {

namespace {

// Printed to the error stream after a usage error, and ahead of kHelp when help is asked for.
constexpr const char* kUsage =
    "usage: efi-imagecheck [--db F]... [--dbx F]... [--dbt F]... [--secure-boot 0|1] [--audit-mode 0|1]\n"
    "                      [--efivars DIR] [--origin firmware|option-rom|removable|fixed|unknown]\n"
    "                      [--images DIR] [--json] [-j N] [--dbx-update FILE] [--recursive DIR]... [IMAGE]...\n"
    "       efi-imagecheck -h | --help | --version\n";

constexpr const char* kHelp =
    "Runs the shipped ImageAuthDxe's own Secure Boot decision on PE files and prints\n"
    "the verdict and its reason, the digests, the signatures and the execution\n"
    "information records.\n"
    "\n"
    "  --db/--dbx/--dbt F   signature lists (efitools output, efivarfs files or\n"
    "                       authenticated payloads); several files are joined in order\n"
    "  --secure-boot 0|1    \"SecureBoot\" (default 1)\n"
    "  --audit-mode 0|1     \"AuditMode\" (default 0)\n"
    "  --efivars DIR        a machine's SecureBoot, AuditMode, db, dbx and dbt from its\n"
    "                       efivarfs folder (this machine's: /sys/firmware/efi/efivars);\n"
    "                       a variable the machine lacks stays absent; the options above\n"
    "                       replace one\n"
    "  --origin KIND        the device the image comes from (default fixed)\n"
    "  --images DIR         the folder holding ImageAuthDxe.efi\n"
    "  --recursive DIR      every PE file of a folder tree (other files are passed by),\n"
    "                       in name order, at its place among the images given\n"
    "  -j, --jobs N         check N images at a time (default: the processors there are);\n"
    "                       the results come in the order given whatever N\n"
    "  --dbx-update FILE    a dbx update (authenticated payload or signature list):\n"
    "                       list the images whose verdict changes when it is appended\n"
    "                       to dbx (exit 1 when one allowed now would be refused)\n"
    "  --json               the report as JSON\n"
    "\n"
    "With more than one image, or a folder, a file that cannot be checked is reported\n"
    "in its place and the others are still checked; a closing summary counts the\n"
    "images allowed, refused and of bad input, and the refusals by kind of reason.\n"
    "\n"
    "Exit status: 2 when any image or other input is bad (or a usage error), else 1\n"
    "when any image is refused, else 0 (every image allowed).\n";

// Used only in the message for an empty --efivars=; without the option no machine folder is read.
constexpr const char* kDefaultEfivars = "/sys/firmware/efi/efivars";

struct Options {
  std::vector<uint8_t> db, dbx, dbt;
  // These tell a list option that was given from one that was not. A file without any list still
  // sets its flag, and so replaces the machine's database by an empty one.
  bool has_db = false, has_dbx = false, has_dbt = false;
  // Unset means that the machine's value, or the default without --efivars, stands.
  std::optional<uint8_t> secure_boot, audit_mode;
  std::optional<std::string> efivars;
  sim::Origin origin = sim::Origin::Fixed;
  std::string images_dir;
  bool json = false;
  bool help = false, version = false;
  std::vector<std::string> files;
  // Runs parallel to files, one flag for each path; whatever adds to one must add to the other.
  std::vector<bool> from_tree;  // found under a --recursive folder: passed by when not PE
  bool corpus = false;          // a --recursive folder was given
  std::optional<unsigned> jobs;
  std::optional<std::string> dbx_update;
};

// The regular files below Dir, in name order, without following links.
void AddTree(const std::string& dir, Options& o) {
  std::error_code ec;
  std::vector<std::string> found;
  std::filesystem::recursive_directory_iterator it(dir, ec), end;
  if (ec) throw std::runtime_error(dir + ": cannot be read (" + ec.message() + ")");
  for (; it != end; it.increment(ec)) {
    if (ec) throw std::runtime_error(dir + ": cannot be read (" + ec.message() + ")");
    // is_regular_file looks through a link to its target, so links need a test of their own to be
    // left out.
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) found.push_back(it->path().string());
  }
  // A directory is walked in no set order; sorting makes the reports come out the same from run to
  // run.
  std::sort(found.begin(), found.end());
  o.files.insert(o.files.end(), found.begin(), found.end());
  // Fills only the new places, leaving earlier flags as they were: one named image and then a tree
  // of three files give false, true, true, true.
  o.from_tree.resize(o.files.size(), true);
  // Set even for a tree with a single file, so that such a run still gets its summary.
  o.corpus = true;
}

struct BadInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};
using Usage = tools::UsageError;

// The length and digit tests come before std::stoul, so it can neither throw nor overflow. "0016"
// gives 16, "00016" is refused for its five characters, and "1025" passes the first tests but not
// the upper limit.
unsigned Jobs(const std::string& v) {
  if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos || std::stoul(v) == 0 ||
      std::stoul(v) > 1024)
    throw Usage("-j takes a number of images at a time from 1 to 1024, not '" + v + "'");
  return static_cast<unsigned>(std::stoul(v));
}

// Only the exact texts pass; "01" or "true" is a usage error.
uint8_t Flag01(const std::string& name, const std::string& v) {
  if (v == "0") return 0;
  if (v == "1") return 1;
  throw Usage(name + " takes 0 or 1, not '" + v + "'");
}

// Reads the signature files and walks the trees while it parses, so file errors come out of here
// as well as usage errors. The returned files list is never empty unless help or version was asked
// for.
Options Parse(const std::vector<std::string>& args) {
  Options o;
  const char* env = std::getenv("FW_IMAGE_DIR");
  // The environment goes before the folder set at build time, and a later --images replaces
  // either.
  o.images_dir = env != nullptr ? env : FW_IMAGE_DIR;
  for (tools::ArgWalk w(args); w.Next();) {
    const std::string& a = w.Arg();
    // Takes the option's value and adds that file's lists behind those already read, so repeated
    // options join in command line order.
    auto add_db = [&](std::vector<uint8_t>& to, bool& has) {
      SigFile f = ReadSignatureFile(w.Value());  // runtime_error names the file
      to.insert(to.end(), f.lists.begin(), f.lists.end());
      has = true;
    };
    if (a == "--db") {
      add_db(o.db, o.has_db);
    } else if (a == "--dbx") {
      add_db(o.dbx, o.has_dbx);
    } else if (a == "--dbt") {
      add_db(o.dbt, o.has_dbt);
    } else if (a == "--secure-boot") {
      o.secure_boot = Flag01(a, w.Value());
    } else if (a == "--audit-mode") {
      o.audit_mode = Flag01(a, w.Value());
    } else if (a == "--origin") {
      auto org = sim::ParseOrigin(w.Value());
      if (!org) throw Usage("--origin takes firmware, option-rom, removable, fixed or unknown");
      o.origin = *org;
    } else if (a == "--efivars") {
      // Always a folder: guessing whether the next argument is one reads a
      // mistyped folder as an image and the machine's variables instead.
      o.efivars = w.Value();
    } else if (a.rfind("--efivars=", 0) == 0) {
      // "--efivars=" is 10 characters long, so "--efivars=/tmp/vars" leaves "/tmp/vars".
      o.efivars = a.substr(10);
      if (o.efivars->empty()) throw Usage("--efivars= needs a folder (" + std::string(kDefaultEfivars) + " on Linux)");
    } else if (a == "--images") {
      o.images_dir = w.Value();
    } else if (a == "--recursive") {
      AddTree(w.Value(), o);
    } else if (a == "-j" || a == "--jobs") {
      o.jobs = Jobs(w.Value());
    } else if (a.rfind("-j", 0) == 0 && a.size() > 2 && a[2] != '-') {
      // "-j8" leaves "8". "-jx" also comes here and gets the message about numbers, while "-j-1"
      // is left to the tests below.
      o.jobs = Jobs(a.substr(2));
    } else if (a == "--dbx-update") {
      o.dbx_update = w.Value();
    } else if (a == "--json") {
      o.json = true;
    } else if (w.HelpOrVersion(&o.help, &o.version)) {
      // Leaves before the test for images, so help and version need none. Options in front of it
      // have already been acted on: an unreadable --db file before --help still fails.
      return o;
    } else if (w.IsOption()) {
      w.Unknown();
    } else {
      o.files.push_back(a);
      o.from_tree.push_back(false);
    }
  }
  // Also reached when the folders given hold no regular file.
  if (o.files.empty()) throw Usage("no image given");
  return o;
}

// A cheap look at the signatures to tell images from other files, not a check that the headers are
// sound; a damaged image may pass and is then left to the driver.
bool LooksLikePe(std::span<const uint8_t> b) {
  if (b.size() >= 0x40 && b[0] == 'M' && b[1] == 'Z') {
    uint32_t pe = ReadLe32(&b[0x3C]);
    // The offset is compared with the size less 4, so the four bytes read stay inside the buffer
    // and a huge offset cannot wrap the sum. In a file of 0x200 bytes the last offset that passes
    // is 0x1FC.
    return pe <= b.size() - 4 && b.size() >= 4 && memcmp(&b[pe], "PE\0\0", 4) == 0;
  }
  // 40 bytes is the length of the TE header.
  return b.size() >= 40 && b[0] == 'V' && b[1] == 'Z';  // TE image
}

// The Authenticode digests the driver itself had the crypto service compute:
// those its decision needed, so not every algorithm every time.
ReportDoc Digests(const tb::CryptoPeer& crypto) {
  ReportDoc out = ReportDoc::object();
  for (const auto& call : crypto.hash_calls) {
    const EVP_MD* md = tb::DigestOfAlgorithmGuid(call.algorithm);
    // Calls that failed or name an algorithm unknown here have no digest to show.
    if (md == nullptr || EFI_ERROR(call.status)) continue;
    std::string name = EVP_MD_get0_name(md);
    for (char& c : name) c = static_cast<char>(toupper(c));
    // Keyed by algorithm name in capitals, such as "SHA256"; ImageDigest finds its result by that
    // spelling. A repeated algorithm keeps the digest of its last call.
    out[name] = HexBytes(call.digest.data(), call.digest.size());
  }
  return out;
}

// The db entry the driver's own look-up matched to this signed data, named
// by its place in the lists given; null when the driver matched none.
ReportDoc VerifiedBy(const tb::CryptoPeer& crypto, const uint8_t* signed_data, tb::DecodedSignedData& decoded,
                     const std::vector<uint8_t>& db) {
  std::vector<sim::DatabaseEntry> entries = sim::DatabaseEntries("db", db);
  for (const auto& call : crypto.requests) {
    // The signature is recognised by its address, not its content. The image must therefore be the
    // very buffer the driver was given, still in place when the report is made.
    if (call.code != CRYPTO_REQ_MATCH_DB || call.signed_data != signed_data || EFI_ERROR(call.status)) continue;
    const sim::DatabaseEntry* e = sim::RequestedEntry(entries, call);
    if (e == nullptr) continue;
    // The driver may have asked with another length than the certificate table gives. The decoding
    // for that length is then looked up; null means that the one passed in fits.
    std::shared_ptr<tb::DecodedSignedData> asked =
        decoded.Holds(signed_data, call.signed_data_size)
            ? nullptr
            : sim::DecodingOf(crypto.requests, signed_data, call.signed_data_size);
    // Collects the signer's chain and the certificates stored whole in db for wording the entry,
    // since an entry that is only a certificate's hash has no subject of its own to show.
    std::vector<tb::Der> known = tb::SignerChainCertificates(asked ? *asked : decoded);
    for (const sim::DatabaseEntry& d : entries)
      if (d.type == gEfiCertX509Guid) known.push_back(d.data);
    return sim::EntryText(*e, known);
  }
  return nullptr;
}

// Each WIN_CERTIFICATE of type PKCS#7 in the image's certificate table.
ReportDoc Signatures(std::span<const uint8_t> image, const std::vector<uint8_t>& db, const tb::CryptoPeer& crypto) {
  // A TE image, or one whose headers or certificate table do not fit its size, gives an empty
  // array rather than an error; the driver's verdict is reported all the same.
  ReportDoc out = ReportDoc::array();
  if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return out;
  uint32_t pe = ReadLe32(&image[0x3C]);
  // 24 bytes are the PE signature (4) and the COFF header (20); the 2 after them are the optional
  // header's magic, read next.
  if (pe > image.size() || image.size() - pe < 24 + 2) return out;
  uint16_t magic = ReadLe16(&image[pe + 24]);
  // The data directories start 112 bytes into the optional header for PE32+ (magic 0x20B) and 96
  // for PE32; the certificate table is number 4, at 8 bytes each. With pe at 0x80 in a PE32+ image
  // that is 128 + 24 + 112 + 32 = 296.
  size_t dir = pe + 24 + (magic == 0x20B ? 112 : 96) + 4 * 8;  // the certificate table entry
  if (dir + 8 > image.size()) return out;
  // Unlike the other directories this one holds a file offset, not a memory address, so it indexes
  // the image directly. 64 bits keep the sum of both fields from wrapping.
  uint64_t at = ReadLe32(&image[dir]), size = ReadLe32(&image[dir + 4]);
  // The offset is tested first, so the subtraction for the size cannot go below zero. Offset 0
  // means an unsigned image.
  if (at == 0 || at > image.size() || size > image.size() - at) return out;
  uint64_t end = at + size;
  while (at + 8 <= end) {
    uint32_t len = ReadLe32(&image[at]);
    uint16_t type = ReadLe16(&image[at + 6]);
    // The length includes the 8-byte header, so a smaller one is malformed, and 0 would keep the
    // loop on the same spot. The walk stops but keeps the entries already found.
    if (len < 8 || len > end - at) break;
    ReportDoc s = ReportDoc::object();
    s["offset"] = Hex(at);
    if (type == 0x0002) {
      const uint8_t* data = &image[at + 8];
      size_t n = len - 8;
      // The service's own decoding where the driver asked about it.
      std::shared_ptr<tb::DecodedSignedData> decoded = sim::DecodingOf(crypto.requests, data, n);
      const auto& content = decoded->Content();
      // Without readable content the field ends up as "UNREADABLE", as the capitals below apply to
      // that word too.
      std::string alg = content ? OBJ_nid2sn(content->digest_nid) : "unreadable";
      for (char& c : alg) c = static_cast<char>(toupper(c));
      alg.erase(std::remove(alg.begin(), alg.end(), '-'), alg.end());
      s["digest_algorithm"] = alg;
      const std::vector<X509*>& chain = decoded->Chain();
      s["signer"] = chain.empty() ? ReportDoc(nullptr) : ReportDoc(sim::Subject(chain[0]));
      s["verified_by"] = VerifiedBy(crypto, data, *decoded, db);
    } else {
      s["type"] = Hex(type, 4);  // not PKCS#7: the firmware does not read it
    }
    out.push_back(s);
    // Entries start at multiples of 8 from the table's start, and the length leaves out the
    // padding: 1500 moves on by 1504.
    at += (len + 7) & ~7u;
  }
  return out;
}

// The variables the decision runs on: the machine's (with --efivars), then
// the options, each of which replaces the variable it names.
struct Settings {
  std::map<std::string, MachineVariable> vars;
  // Tells where the variables began. It stays "efivars DIR" even when options have replaced some
  // of them.
  std::string source;
};

Settings SettingsOf(const Options& o) {
  Settings s;
  s.source = "options";
  if (o.efivars) {
    // The map holds just what the machine has. A missing SecureBoot stays missing, since the
    // defaults in the other branch are not filled in.
    s.vars = ReadMachineSecureBoot(*o.efivars);  // runtime_error names the folder or file
    s.source = "efivars " + *o.efivars;
  } else {
    s.vars["SecureBoot"] = {EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {1}};
    s.vars["AuditMode"] = {EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {0}};
  }
  constexpr uint32_t kSetting = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  constexpr uint32_t kDatabase = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                 EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  // These come after the machine's values so that an option wins over them.
  if (o.secure_boot) s.vars["SecureBoot"] = {kSetting, {*o.secure_boot}};
  if (o.audit_mode) s.vars["AuditMode"] = {kSetting, {*o.audit_mode}};
  // Tests the flag and not the data, as an option may give an empty database on purpose.
  if (o.has_db) s.vars["db"] = {kDatabase, o.db};
  if (o.has_dbx) s.vars["dbx"] = {kDatabase, o.dbx};
  if (o.has_dbt) s.vars["dbt"] = {kDatabase, o.dbt};
  return s;
}

ReportDoc SettingsReport(const Settings& s) { return SecureBootSettingsReport(s.vars, s.source); }

}  // namespace

// Keeps absent apart from empty: no db gives null, a db without data gives 0 bytes. A setting that
// is not exactly one byte long is shown by its length, such as "2 bytes", instead of a number that
// would hide it.
ReportDoc SecureBootSettingsReport(const std::map<std::string, MachineVariable>& vars, const std::string& source) {
  ReportDoc r = ReportDoc::object();
  r["source"] = source;
  for (const char* n : {"SecureBoot", "AuditMode"}) {
    auto it = vars.find(n);
    r[n] = it == vars.end()              ? ReportDoc(nullptr)
           : it->second.data.size() == 1 ? ReportDoc(it->second.data[0])
                                         : ReportDoc(std::to_string(it->second.data.size()) + " bytes");
  }
  for (const char* n : {"db", "dbx", "dbt"}) {
    auto it = vars.find(n);
    r[std::string(n) + "_bytes"] = it == vars.end() ? ReportDoc(nullptr) : ReportDoc(it->second.data.size());
  }
  return r;
}

// Either ends with a loaded driver or throws, so the other functions use a session without testing
// it.
DriverSession::DriverSession(const std::string& driver) {
  std::string error;
  try {
    // Failure shows in two ways, a null driver with a message or a stream exception; the catch
    // turns the second into the first, leaving one place that throws.
    driver_ = runner_.Load(driver, &error);
  } catch (const std::ios_base::failure&) {
    error = driver + ": cannot be read";  // a directory, for one
  }
  // The runner's message starts with the path already.
  if (driver_ == nullptr) throw std::runtime_error(error.rfind(driver, 0) == 0 ? error : driver + ": " + error);
}

// Loads the driver for this one image. Runs over many images keep a DriverSession and call the
// overload below.
ReportDoc CheckImage(const std::string& driver, const std::map<std::string, MachineVariable>& vars, sim::Origin origin,
                     const std::string& file, std::span<const uint8_t> image, bool read_only) {
  DriverSession session(driver);
  return CheckImage(session, vars, origin, file, image, read_only);
}

// The order of steps is fixed: variables, driver start, end of DXE, clearing the records, the
// verdict, then the report drawn from those records. A refusal is a normal result; only a driver
// that stops throws.
ReportDoc CheckImage(DriverSession& driver, const std::map<std::string, MachineVariable>& vars, sim::Origin origin,
                     const std::string& file, std::span<const uint8_t> image, bool read_only) {
  // A new platform for each call keeps the variables and recorded calls of one image from the
  // next; the loaded driver is what they share.
  sim::Platform p(driver.Runner());
  sim::SecureBootBench secure_boot(p);
  for (const auto& [name, v] : vars) {
    // Every name but these two is set under the image security GUID, so vars must not carry
    // another global variable such as KEK.
    bool global = name == "SecureBoot" || name == "AuditMode";
    p.Bed().SetVariable(sim::Ucs2(name), global ? gEfiGlobalVariableGuid : gEfiImageSecurityDatabaseGuid, v.data,
                        v.attributes);
  }
  p.StartDriver(driver.Driver());
  std::string error;
  // Only its address is used, as the protocol's interface; being static, it outlasts this call.
  static int ready = 0;
  // The second step runs only if the first succeeded, and error then tells of the one that failed.
  bool ok = p.Run([&] { p.Bed().Install(gImageVerifyReadyProtocolGuid, &ready); }, &error) &&
            p.Run([&] { p.Bed().SignalGroup(gEfiEndOfDxeEventGroupGuid); }, &error);
  if (!ok) throw std::runtime_error("the driver stopped: " + error);
  // Only the file's own name enters the simulated device path: /tmp/a/boot.efi becomes \boot.efi.
  std::u16string name = sim::Ucs2(std::filesystem::path(file).filename().string());
  auto path = secure_boot.ImagePath(origin, u"\\" + name);
  // Drops whatever the driver's start recorded, so that the digests and matches reported belong to
  // this image alone.
  secure_boot.Crypto().hash_calls.clear();
  secure_boot.Crypto().requests.clear();
  // A read-only mapping cannot change during the call, so the service may
  // make the SHA-512 digest a refusal records beside the SHA-256 one; only
  // where no "db" certificate can let a signature pass, as then a refusal is
  // all but certain and the second digest is rarely made for nothing.
  bool can_pass = false;
  if (auto db = vars.find("db"); db != vars.end()) {
    for (const sim::DatabaseEntry& e : sim::DatabaseEntries("db", db->second.data)) {
      can_pass = can_pass || e.type == gEfiCertX509Guid || e.type == gEfiCertX509Sha256Guid ||
                 e.type == gEfiCertX509Sha384Guid || e.type == gEfiCertX509Sha512Guid;
    }
  }
  // Null when another crypto service is in use, which then gets no span calls.
  auto* first = dynamic_cast<tb::CryptoService*>(&secure_boot.Crypto());
  if (first != nullptr && read_only && !can_pass) first->BeginReadOnlySpan(image.data(), image.size());
  sim::Verdict v = secure_boot.Authenticate(origin, path, image);
  // Ended before the error test below, so a throw there leaves no span open on the caller's
  // buffer.
  if (first != nullptr) first->EndReadOnlySpan();
  if (!v.error.empty()) throw std::runtime_error(file + ": the driver stopped: " + v.error);
  ReportDoc r = ReportDoc::object();
  r["file"] = file;
  r["origin"] = sim::OriginName(origin);
  r["verdict"] = sim::StatusName(v.status);
  // EFI_ERROR is true for error codes only, so success and warning codes both count as allowed.
  r["allowed"] = !EFI_ERROR(v.status);
  r["reason"] = v.reason;
  r["digests"] = Digests(secure_boot.Crypto());
  auto db = vars.find("db");
  r["signatures"] =
      Signatures(image, db == vars.end() ? std::vector<uint8_t>() : db->second.data, secure_boot.Crypto());
  r[sim::SecureBootBench::kExecutionInfoSection] = secure_boot.ExecutionInfoReport();
  return r;
}

// Finds the driver as Parse does without --images, for callers that have no command line.
std::string DefaultDriver() {
  const char* env = std::getenv("FW_IMAGE_DIR");
  return (std::filesystem::path(env != nullptr ? env : FW_IMAGE_DIR) / "ImageAuthDxe.efi").string();
}

// Has the driver compute the digest by running a whole decision on the image. Returns nullopt,
// with the driver's reason in *why, when the decision ended without that digest, so why must point
// to a string. An unknown digest type or a stopped driver throws.
std::optional<std::vector<uint8_t>> ImageDigest(const std::string& driver, std::span<const uint8_t> image,
                                                const EFI_GUID& digest_type, std::string* why) {
  // A "dbx" holding one digest of the kind asked for makes the driver compute
  // that digest of the image before any other decision.
  struct Kind {
    const EFI_GUID* type;
    // Must match the key Digests gives this algorithm, or the digest would never be found.
    const char* name;
    size_t size;
  };
  static const Kind kKinds[] = {
      {&gEfiCertSha256Guid, "SHA256", 32}, {&gEfiCertSha384Guid, "SHA384", 48}, {&gEfiCertSha512Guid, "SHA512", 64}};
  const Kind* kind = nullptr;
  for (const Kind& k : kKinds)
    if (memcmp(k.type, &digest_type, sizeof digest_type) == 0) kind = &k;
  if (kind == nullptr) throw std::runtime_error("no image digest of that kind");
  // The entry has to be as long as a digest of its type. Its type is what leads the driver to
  // compute that digest.
  std::vector<uint8_t> dbx = EncodeSignatureList(*kind->type, {SigEntry{0, {}, std::vector<uint8_t>(kind->size)}});
  std::map<std::string, MachineVariable> vars;
  constexpr uint32_t kSetting = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  vars["SecureBoot"] = {kSetting, {1}};
  vars["AuditMode"] = {kSetting, {0}};
  vars["dbx"] = {kSetting | EFI_VARIABLE_NON_VOLATILE, dbx};
  // The name given only serves for the device path and messages; no such file is opened.
  ReportDoc r = CheckImage(driver, vars, sim::Origin::Fixed, "image.efi", image);
  auto it = r["digests"].find(kind->name);
  if (it == r["digests"].end()) {
    *why = r["reason"].get<std::string>();
    return std::nullopt;
  }
  std::vector<uint8_t> digest;
  const std::string hex = it->get<std::string>();
  // Two hex characters make one byte: "1f" gives 31.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    digest.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return digest;
}

namespace {

// What one file gave: a report, a reason it could not be checked, or
// nothing (a file of a folder that is not PE).
ReportDoc CheckOne(DriverSession& session, const Options& o, const Settings& settings, size_t i) {
  // Errors become a result instead of an exception, so one bad file does not end a run over many.
  const std::string& f = o.files[i];
  try {
    MappedFile image(f);
    if (!LooksLikePe(image.Bytes())) {
      if (o.from_tree[i]) return nullptr;  // a tree holds more than images
      return ReportDoc::object({{"error", f + ": not a PE or TE image"}});
    }
    image.Populate();  // the digests read every byte
    // Mapped() is passed on as read_only, which decides whether CheckImage may open a read-only
    // span.
    return CheckImage(session, settings.vars, o.origin, f, image.Bytes(), image.Mapped());
  } catch (const std::runtime_error& e) {
    std::string why = e.what();
    // Some messages start with the file name already; it is added only where missing, so that it
    // shows once.
    return ReportDoc::object({{"error", why.rfind(f + ": ", 0) == 0 ? why : f + ": " + why}});
  }
}

// The progress line of a run on a terminal: shown once the run has taken
// Delay, redrawn at most ten times a second, and cleared before any output.
class ProgressLine {
 public:
  ProgressLine(std::ostream& err, Progress p, size_t total) : err_(err), p_(p), total_(total) {}
  void Update(size_t in, size_t refused, size_t bad) {
    // With show off nothing is ever drawn, and Clear then writes nothing either, which keeps
    // control codes out of the stream.
    if (!p_.show) return;
    auto now = std::chrono::steady_clock::now();
    // The wait of kEvery between drawings is waived for the last file, so the line can reach its
    // full count; the starting delay is not.
    if (now - start_ < std::chrono::duration<double>(p_.delay) || (in != total_ && now - drawn_ < kEvery)) return;
    // The carriage return goes back to the start of the line, and the closing code erases what a
    // longer earlier text left behind.
    err_ << "\refi-imagecheck: " << in << " of " << total_ << " files, " << refused << " refused, " << bad
         << " bad input\033[K" << std::flush;
    shown_ = true;
    drawn_ = now;
  }
  void Clear() {
    if (!shown_) return;
    err_ << "\r\033[K" << std::flush;
    shown_ = false;
  }

 private:
  static constexpr std::chrono::milliseconds kEvery{100};
  std::ostream& err_;
  Progress p_;
  size_t total_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now(), drawn_;
  bool shown_ = false;
};

int CheckImages(const Options& o, const Settings& settings, const std::string& driver, std::ostream& out,
                std::ostream& err, Progress progress) {
  // A single image keeps the plain form: no summary, bad input on stderr alone.
  bool single = o.files.size() == 1 && !o.corpus;
  // Optional so that a failed load can be caught here while the session still lives on for the
  // whole run.
  std::optional<DriverSession> session;
  try {
    session.emplace(driver);  // once, before the workers fork: they share it
  } catch (const std::runtime_error& e) {
    err << "efi-imagecheck: " << e.what() << "\n";
    return kExitBadInput;
  }
  ReportDoc settings_report = SettingsReport(settings);
  ReportDoc list = ReportDoc::array();
  size_t allowed = 0, refused = 0, bad = 0, passed_by = 0;
  std::map<std::string, size_t> by_class;
  bool header = false;
  ProgressLine line(err, progress, o.files.size());
  // Takes the results in input order and is the only place that changes the tallies; CheckOne just
  // returns a report.
  auto done = [&](size_t i, ReportDoc r) {
    if (r.is_null()) {
      ++passed_by;
      return;
    }
    if (r.contains("error")) {
      ++bad;
      std::string why = r["error"].get<std::string>();
      line.Clear();
      err << "efi-imagecheck: " << why << std::endl;
      // For a single image the message on the error stream is all there is; no report entry is
      // made.
      if (single) return;
      const std::string& f = o.files[i];
      // The entry names the file in a field of its own, so the prefix goes: "a.efi: not a PE or TE
      // image" becomes "not a PE or TE image".
      r = ReportDoc::object({{"file", f}, {"error", why.rfind(f + ": ", 0) == 0 ? why.substr(f.size() + 2) : why}});
    } else if (r["allowed"].get<bool>()) {
      ++allowed;
    } else {
      ++refused;
      ++by_class[RefusalClass(r["reason"].get<std::string>())];
    }
    if (o.json) {
      // JSON is one document and has to wait for the end of the run, while text is printed as each
      // result comes in.
      list.push_back(std::move(r));
      return;
    }
    line.Clear();
    // Printed with the first result rather than up front, so a run that only ends in an error
    // shows no settings.
    if (!header) PrintReportText(ReportDoc::object({{"settings", settings_report}}), out);
    header = true;
    // One section per image, by its name; an image named twice is reported twice.
    PrintReportText(ReportDoc::object({{r["file"].get<std::string>(), r}}), out, {"signatures"});
    out.flush();
  };
  unsigned jobs = o.jobs.value_or(AvailableCores());
  try {
    RunInOrder(
        o.files.size(), jobs, [&](size_t i) { return CheckOne(*session, o, settings, i); }, done,
        [&](size_t in) { line.Update(in, refused, bad); }, FileSizes(o.files));
  } catch (const std::runtime_error& e) {
    line.Clear();
    err << "efi-imagecheck: " << e.what() << "\n";
    return kExitBadInput;
  }
  line.Clear();
  // Files passed by are not images; a tree of nothing but text files therefore ends as bad input
  // below.
  size_t images = allowed + refused + bad;
  if (images == 0) {
    err << "efi-imagecheck: no PE image found\n";
    return kExitBadInput;
  }
  // Bad input outranks a refusal: 5 allowed, 2 refused and 1 bad give kExitBadInput.
  int status = bad > 0 ? kExitBadInput : refused > 0 ? kExitNegative : kExitSuccess;
  // Leaves out untouched for a single bad image, even with --json.
  if (single && bad > 0) return status;
  ReportDoc summary = nullptr;
  if (!single) {
    // Refusals by kind, the most frequent first.
    std::vector<std::pair<std::string, size_t>> kinds(by_class.begin(), by_class.end());
    // The pairs come from a map in name order, and a stable sort keeps that order among kinds with
    // equal counts.
    std::stable_sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    ReportDoc reasons = ReportDoc::object();
    for (const auto& [k, n] : kinds) reasons[k] = n;
    summary = ReportDoc::object({{"images", images},
                                 {"allowed", allowed},
                                 {"refused", refused},
                                 {"bad_input", bad},
                                 {"refused_by_reason", reasons},
                                 {"not_pe_passed_by", passed_by}});
  }
  if (o.json) {
    ReportDoc doc = ReportDoc::object();
    doc["settings"] = settings_report;
    doc["images"] = list;
    if (!single) doc["summary"] = summary;
    out << doc.dump(2, ' ', false, ReportDoc::error_handler_t::replace) << "\n";  // file names need not be UTF-8
  } else if (!single) {
    PrintReportText(ReportDoc::object({{"summary", summary}}), out);
  }
  return status;
}

}  // namespace

// Runs with a default Progress, for callers that set up no progress line themselves.
int RunImageCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return RunImageCheckShowing(args, out, err, Progress{});
}

// Reads and checks all settings before any image is opened, so a bad option or variable file ends
// the run with one message and no report.
int RunImageCheckShowing(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                         Progress progress) {
  Options o;
  Settings settings;
  try {
    o = Parse(args);
    if (o.help) {
      out << kUsage << "\n" << kHelp;
      return kExitSuccess;
    }
    if (o.version) {
      out << VersionLine("efi-imagecheck") << "\n";
      return kExitSuccess;
    }
    settings = SettingsOf(o);
    // Tested once here, so that a wrong name is reported up front and not for each image.
    if (!sim::CryptoServiceChoice())
      throw std::runtime_error("FW_CRYPTO_SERVICE names no crypto service (first, strict)");
  } catch (const Usage& e) {
    err << "efi-imagecheck: " << e.what() << "\n" << kUsage;
    return kExitBadInput;
  } catch (const std::runtime_error& e) {
    err << "efi-imagecheck: " << e.what() << "\n";
    return kExitBadInput;
  }
  std::string driver = (std::filesystem::path(o.images_dir) / "ImageAuthDxe.efi").string();
  if (o.dbx_update) {
    // Grows in step with files, as the comparison pairs them by index. All images are mapped
    // before the update is read, and unlike in CheckImages the first bad one ends the run.
    std::vector<MappedFile> images;
    std::vector<std::string> files;
    for (size_t i = 0; i < o.files.size(); ++i) {
      const std::string& f = o.files[i];
      try {
        images.emplace_back(f);
      } catch (const std::runtime_error& e) {
        err << "efi-imagecheck: " << e.what() << "\n";
        return kExitBadInput;
      }
      if (o.from_tree[i] && !LooksLikePe(images.back().Bytes())) {
        // Taken out before its name would be added to files, which keeps the two vectors in step.
        images.pop_back();  // a tree holds more than images
        continue;
      }
      files.push_back(f);
      if (!LooksLikePe(images.back().Bytes())) {
        err << "efi-imagecheck: " << f << ": not a PE or TE image\n";
        return kExitBadInput;
      }
    }
    if (files.empty()) {
      err << "efi-imagecheck: no PE image found\n";
      return kExitBadInput;
    }
    // With a machine's variables, its KEK judges an authenticated update.
    std::optional<std::vector<uint8_t>> kek;
    std::optional<DriverSession> session;
    try {
      if (o.efivars) {
        auto v = ReadMachineVariable(*o.efivars, "KEK", kEfivarsGlobal);
        // Three states reach the check: unset without --efivars, reported as not checked; empty
        // when the machine has no KEK, so the payload is judged against no certificate; and the
        // machine's own data.
        kek = v ? v->data : std::vector<uint8_t>();
      }
      session.emplace(driver);
    } catch (const std::runtime_error& e) {
      err << "efi-imagecheck: " << e.what() << "\n";
      return kExitBadInput;
    }
    // The settings reported are those before the update; what it does to dbx has its own section.
    return RunDbxUpdateCheck(*session, settings.vars, kek, SettingsReport(settings), o.origin, files, images,
                             *o.dbx_update, o.json, o.jobs.value_or(AvailableCores()), out, err);
  }
  return CheckImages(o, settings, driver, out, err, progress);
}

}  // namespace tools
