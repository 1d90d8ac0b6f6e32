/*
 * Runs the one command named by the first argument. RunEfiSiglist strips that name and hands the
 * rest to a command function, which parses its own options and returns the exit status. Failures
 * travel up as exceptions, and RunEfiSiglist turns them into a message on err and kExitBadInput.
 * Make gathers entries into runs with AddEntry and encodes each run as one list, while Show, Diff
 * and Merge take existing bytes apart with WalkSignatureLists. Make and Merge open their output
 * before reading inputs and commit it only once every input has been processed.
 */
#include "tools/siglist/siglist_tool.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <span>

#include "tools/common/cli.h"
#include "tools/common/report.h"
#include "tools/common/siglist.h"
#include "tools/common/siglist_file.h"
#include "tools/imagecheck/imagecheck.h"
#include "tools/siglist/siglist_parts.h"
#include "uefi/image_security.h"
#include "uefi/signature_list.h"

namespace tools {

namespace {

using siglist::BadInput;
using siglist::Usage;

// Printed to err after a usage error and to out ahead of kHelp; bad input gets its message alone.
constexpr const char* kUsage =
    "usage: efi-siglist make (--image FILE | --cert FILE | --cert-hash FILE --revoked-at TIME)...\n"
    "                        [--hash sha256|sha384|sha512] [--owner GUID] [--images DIR] -o OUT\n"
    "       efi-siglist show [--json] FILE\n"
    "       efi-siglist diff A B\n"
    "       efi-siglist merge A B... -o OUT\n"
    "       efi-siglist auth --var db|dbx|dbt|KEK|PK --key KEY --cert CERT [--append] [--time T] -o OUT LIST\n"
    "       efi-siglist verify-auth [--json] PAYLOAD --kek LIST\n"
    "       efi-siglist -h | --help | --version\n";

constexpr const char* kHelp =
    "Makes, reads, compares and merges EFI_SIGNATURE_LIST files as the firmware reads\n"
    "them, and signs and checks time-based authenticated variable payloads.\n"
    "\n"
    "  make         lists of image digests (the Authenticode digest the shipped\n"
    "               ImageAuthDxe computes), X.509 certificates (DER or PEM) and\n"
    "               certificate hashes with their revocation time (UTC,\n"
    "               \"YYYY-MM-DD HH:MM:SS\"); owner GUID given or zero; --images is\n"
    "               the folder holding ImageAuthDxe.efi\n"
    "  show         every list and entry, and each malformed part by offset with\n"
    "               what the firmware does with it (exit 1 when there is one)\n"
    "  diff         the entries only in A and only in B (exit 1 when there are any)\n"
    "  merge        A, then each later file's entries not yet present, as an append\n"
    "               write to a database variable keeps them; merge, diff and auth\n"
    "               refuse lists the firmware does not parse\n"
    "  auth         an EFI_VARIABLE_AUTHENTICATION_2 payload of LIST for the variable,\n"
    "               signed with KEY and CERT (PEM); --time defaults to now\n"
    "  verify-auth  whether PAYLOAD is signed by a certificate of LIST (a KEK or PK)\n"
    "               and for which variable (exit 1 when not)\n"
    "\n"
    "Files read may be raw lists, efivarfs files or authenticated payloads.\n"
    "Exit status: 0 done, 1 a negative answer, 2 a usage error or bad input.\n";

struct Digest {
  const EFI_GUID* image;
  const EFI_GUID* cert_hash;
  const EVP_MD* (*md)();
};

// A run of consecutive entries of one type and size forms one list;
// certificates, whose sizes differ, take a list each as efitools writes them.
void AddEntry(std::vector<std::pair<EFI_GUID, std::vector<SigEntry>>>& lists, const EFI_GUID& type, SigEntry e) {
  // Only the last run is compared, so command-line order is kept: an image, a certificate and
  // another image give three lists, not two. front() needs no emptiness check because each run is
  // created holding one entry.
  if (!lists.empty() && memcmp(&lists.back().first, &type, sizeof type) == 0 &&
      memcmp(&type, &gEfiCertX509Guid, sizeof type) != 0 && lists.back().second.front().data.size() == e.data.size()) {
    lists.back().second.push_back(std::move(e));
    return;
  }
  lists.push_back({type, {std::move(e)}});
}

// Arguments are fully parsed before any entry is built, so --hash and --owner apply to every item
// wherever they stand, and the last value given wins.
int Make(const std::vector<std::string>& args, std::ostream& out) {
  struct Item {
    // kind holds the option text itself, such as "--cert"; revoked stays empty except for a
    // --cert-hash that has been given its time.
    std::string kind, file, revoked;
  };
  std::vector<Item> items;
  std::string hash = "sha256", output, driver = DefaultDriver();
  EFI_GUID owner{};
  for (tools::ArgWalk w(args); w.Next();) {
    const std::string& a = w.Arg();
    if (a == "--image" || a == "--cert" || a == "--cert-hash") {
      items.push_back({a, w.Value(), ""});
    } else if (a == "--revoked-at") {
      // The time binds to the item just before it. "--cert-hash a --cert b --revoked-at T" is
      // refused because the last item is then the certificate, and a second time for the same hash
      // is refused too.
      if (items.empty() || items.back().kind != "--cert-hash" || !items.back().revoked.empty())
        throw Usage("--revoked-at follows the --cert-hash it dates");
      items.back().revoked = w.Value();
      siglist::ParseEfiTime(items.back().revoked, a);  // checked before any file is read
    } else if (a == "--hash") {
      hash = w.Value();
      if (hash != "sha256" && hash != "sha384" && hash != "sha512")
        throw Usage("--hash takes sha256, sha384 or sha512, not '" + hash + "'");
    } else if (a == "--owner") {
      owner = siglist::ParseGuid(w.Value(), a);
    } else if (a == "-o") {
      output = w.Value();
    } else if (a == "--images") {
      driver = (std::filesystem::path(w.Value()) / "ImageAuthDxe.efi").string();
    } else {
      throw Usage((!a.empty() && a[0] == '-' ? "unknown option " : "make: unknown argument ") + a);
    }
  }
  if (items.empty()) throw Usage("make: no --image, --cert or --cert-hash given");
  if (output.empty()) throw Usage("make: no output file (-o OUT)");
  // Checked after the loop because the time comes after its --cert-hash; while parsing, an empty
  // revoked may still be filled by the next option.
  for (const Item& it : items)
    if (it.kind == "--cert-hash" && it.revoked.empty())
      throw Usage("--cert-hash " + it.file + " needs --revoked-at TIME");

  // The final branch can stand for sha512 because the option parser let no other value through.
  // This choice and the two below must stay in step, since the list type tells a reader which
  // digest its entries hold.
  const EFI_GUID* image_type = hash == "sha256"   ? &gEfiCertSha256Guid
                               : hash == "sha384" ? &gEfiCertSha384Guid
                                                  : &gEfiCertSha512Guid;
  const EFI_GUID* hash_type = hash == "sha256"   ? &gEfiCertX509Sha256Guid
                              : hash == "sha384" ? &gEfiCertX509Sha384Guid
                                                 : &gEfiCertX509Sha512Guid;
  const EVP_MD* md = hash == "sha256" ? EVP_sha256() : hash == "sha384" ? EVP_sha384() : EVP_sha512();
  AtomicFile file;
  std::string why;
  // An output that cannot be opened is reported before any image or certificate is read.
  if (!file.Open(output, &why)) throw BadInput(why);

  std::vector<std::pair<EFI_GUID, std::vector<SigEntry>>> lists;
  for (const Item& it : items) {
    SigEntry e;
    e.owner = owner;
    if (it.kind == "--image") {
      // The lambda lets image be initialised in place while a failure of its constructor is
      // rethrown as BadInput.
      MappedFile image = [&] {
        try {
          return MappedFile(it.file);
        } catch (const std::runtime_error& x) {
          throw BadInput(x.what());
        }
      }();
      std::optional<std::vector<uint8_t>> digest;
      try {
        // Two failures are told apart: an exception carries its own text, while an empty result
        // means this image has no digest and leaves the reason in why.
        digest = ImageDigest(driver, image.Bytes(), *image_type, &why);
      } catch (const std::runtime_error& x) {
        throw BadInput(x.what());
      }
      if (!digest) throw BadInput(it.file + ": the firmware computes no digest of it: " + why);
      e.data = *digest;
      AddEntry(lists, *image_type, std::move(e));
    } else {
      std::vector<uint8_t> der = siglist::ReadCertificate(it.file);
      if (it.kind == "--cert") {
        // The entry holds the whole certificate in DER, even when the file was PEM.
        e.data = der;
        AddEntry(lists, gEfiCertX509Guid, std::move(e));
        continue;
      }
      // The hash covers the TBSCertificate bytes only, not the signature wrapped around them, so
      // hashing the complete file would give a different value.
      auto tbs = siglist::TbsCertificate(der);
      if (!tbs) throw BadInput(it.file + ": no TBSCertificate in the certificate");
      unsigned char d[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      EVP_Digest(tbs->data(), tbs->size(), d, &n, md, nullptr);
      // Digest first, revocation time right after it: with sha256 that is 32 + 16 = 48 bytes. All
      // entries of one run of make have the same size here, so neighbouring certificate hashes
      // share a list.
      e.data.assign(d, d + n);
      // Parsed a second time because the earlier call only checked the text; "now" therefore means
      // the moment this entry is built.
      std::vector<uint8_t> t = siglist::ParseEfiTime(it.revoked, "--revoked-at");
      e.data.insert(e.data.end(), t.begin(), t.end());
      AddEntry(lists, *hash_type, std::move(e));
    }
  }
  std::vector<uint8_t> bytes;
  size_t entries = 0;
  // Lists are simply laid end to end, with no count or outer header, since each one carries its
  // own size.
  for (const auto& [type, es] : lists) {
    std::vector<uint8_t> l = EncodeSignatureList(type, es);
    bytes.insert(bytes.end(), l.begin(), l.end());
    entries += es.size();
  }
  if (!file.Commit(bytes, &why)) throw BadInput(why);
  out << output << ": " << lists.size() << (lists.size() == 1 ? " list, " : " lists, ") << entries
      << (entries == 1 ? " entry, " : " entries, ") << bytes.size() << " bytes\n";
  return kExitSuccess;
}

// What a fault makes the firmware do, in the report's words.
// A fault anywhere in dbx refuses every image: a revocation may hide behind it.
std::string FaultEffect(const SigWalkFault& f) {
  return std::string(f.stops ? "the firmware reads no list from here on"
                             : "the firmware passes over what does not fit") +
         "; in dbx it refuses every image";
}

// Reads the file directly rather than through ReadLists, which throws on malformed lists; here the
// faults are part of the answer.
int Show(const std::vector<std::string>& args, std::ostream& out) {
  bool json = false;
  std::string path;
  for (tools::ArgWalk w(args); w.Next();) {
    const std::string& a = w.Arg();
    if (a == "--json") {
      json = true;
    } else if (w.IsOption()) {
      w.Unknown();
    } else if (path.empty()) {
      path = a;
    } else {
      throw Usage("show takes one file");
    }
  }
  if (path.empty()) throw Usage("show: no file given");
  std::vector<uint8_t> bytes;
  try {
    bytes = ReadFileBytes(path);
  } catch (const std::runtime_error& e) {
    throw BadInput(e.what());
  }
  // A file in none of the known forms is walked as raw lists, so that its
  // faults are named where they lie.
  std::string form = "raw";
  // Number of bytes ahead of the lists, taking the lists to be the tail of the file. An efivarfs
  // file of 80 bytes has 4 attribute bytes and 76 of lists, so skip is 4 and a list at walk offset
  // 0 is reported at 4. When decoding throws, form stays "raw" and skip stays 0.
  size_t skip = 0;
  try {
    SigFile f = DecodeSignatureFile(bytes);
    form = f.form == SigFileForm::RawList ? "raw" : f.form == SigFileForm::Efivarfs ? "efivarfs" : "authenticated";
    skip = bytes.size() - f.lists.size();
  } catch (const std::runtime_error&) {
  }
  SigLists walked = WalkSignatureLists(bytes.data() + skip, bytes.size() - skip);
  ReportDoc doc = ReportDoc::object();
  size_t entries = 0;
  ReportDoc lists = ReportDoc::array();
  for (const SigList& l : walked.lists) {
    ReportDoc r = ReportDoc::object();
    r["offset"] = Hex(l.offset + skip);
    r["type"] = siglist::TypeName(l.type);
    r["list_size"] = l.list_size;
    r["header_size"] = l.header_size;
    r["signature_size"] = l.signature_size;
    ReportDoc es = ReportDoc::array();
    // Taken by value so the offset can be moved to file terms without altering the walk's result.
    for (SigEntry e : l.entries) {
      e.offset += skip;
      es.push_back(siglist::EntryReport(l.type, e));
    }
    entries += l.entries.size();
    r["entries"] = es;
    lists.push_back(r);
  }
  // The firmware's own parse of a database adds what the framing walk does
  // not see: entries of a size their type does not have.
  if (auto f = SignatureListFault(std::span<const uint8_t>(bytes).subspan(skip))) {
    bool known = false;
    // Both offsets count from the start of the lists, so they compare directly; skip is added only
    // when the report is written. A fault at an offset the walk already named is not listed twice.
    for (const SigWalkFault& w : walked.faults) known = known || w.offset == f->offset;
    if (!known) walked.faults.push_back({static_cast<size_t>(f->offset), -1, f->what, false});
  }
  // The fault added above sits at the end of the vector, so sorting puts it where it lies in the
  // file.
  std::sort(walked.faults.begin(), walked.faults.end(),
            [](const SigWalkFault& a, const SigWalkFault& b) { return a.offset < b.offset; });
  ReportDoc faults = ReportDoc::array();
  for (const SigWalkFault& f : walked.faults)
    faults.push_back({{"offset", Hex(f.offset + skip)}, {"fault", f.what}, {"firmware", FaultEffect(f)}});
  doc["summary"] = path + ": " + form + ", " + std::to_string(walked.lists.size()) +
                   (walked.lists.size() == 1 ? " list, " : " lists, ") + std::to_string(entries) +
                   (entries == 1 ? " entry, " : " entries, ") +
                   (walked.faults.empty() ? "well formed" : std::to_string(walked.faults.size()) + " malformed");
  doc["lists"] = lists;
  doc["faults"] = faults;
  if (json) {
    // The replace handler substitutes bytes that are not valid UTF-8, for instance in the path,
    // where the default handler would throw.
    out << doc.dump(2, ' ', false, ReportDoc::error_handler_t::replace) << "\n";
  } else {
    PrintReportText(doc, out);
  }
  return walked.faults.empty() ? kExitSuccess : kExitNegative;
}

// Flattens the lists and keeps the type beside each entry. List boundaries are lost, so two files
// that group the same entries differently compare as equal. Faults of the walk are not looked at;
// callers pass lists that ReadLists accepted or that were merged from such lists.
std::vector<std::pair<EFI_GUID, SigEntry>> Entries(const std::vector<uint8_t>& lists) {
  std::vector<std::pair<EFI_GUID, SigEntry>> out;
  for (const SigList& l : WalkSignatureLists(lists.data(), lists.size()).lists)
    for (const SigEntry& e : l.entries) out.push_back({l.type, e});
  return out;
}

int Diff(const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() != 2) throw Usage("diff takes two files");
  auto a = Entries(siglist::ReadLists(args[0])), b = Entries(siglist::ReadLists(args[1]));
  // Tests presence, not count: an entry held twice in A and once in B yields no line, while one
  // held twice in A and missing from B yields two. Every entry is compared with the other side
  // until a match, so the cost grows with the product of the two sizes.
  auto only = [](const auto& from, const auto& other) {
    std::vector<std::string> lines;
    for (const auto& [t, e] : from) {
      bool found = false;
      for (const auto& [u, f] : other) found = found || SameEntry(t, e, u, f);
      if (!found) lines.push_back(siglist::EntryLine(t, e));
    }
    return lines;
  };
  std::vector<std::string> minus = only(a, b), plus = only(b, a);
  for (const std::string& l : minus) out << "- " << l << "\n";
  for (const std::string& l : plus) out << "+ " << l << "\n";
  out << minus.size() << " only in " << args[0] << ", " << plus.size() << " only in " << args[1] << "\n";
  return minus.empty() && plus.empty() ? kExitSuccess : kExitNegative;
}

int Merge(const std::vector<std::string>& args, std::ostream& out) {
  std::vector<std::string> files;
  std::string output;
  // Walks by index because -o consumes the argument after it, whatever that looks like; a repeated
  // -o replaces the earlier name.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o") {
      if (i + 1 >= args.size()) throw Usage("-o needs a value");
      output = args[++i];
    } else if (!args[i].empty() && args[i][0] == '-') {
      throw Usage("unknown option " + args[i]);
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.size() < 2) throw Usage("merge takes at least two files");
  if (output.empty()) throw Usage("merge: no output file (-o OUT)");
  AtomicFile file;
  std::string why;
  if (!file.Open(output, &why)) throw BadInput(why);
  // The first file is the starting point as it stands, so duplicates inside it remain.
  std::vector<uint8_t> merged = siglist::ReadLists(files[0]);
  size_t before = Entries(merged).size(), offered = 0;
  for (size_t i = 1; i < files.size(); ++i) {
    std::vector<uint8_t> next = siglist::ReadLists(files[i]);
    offered += Entries(next).size();
    // Each file is appended to the result so far, so an entry shared by the second and third files
    // is new only the first time.
    merged = AppendSignatureLists(merged, next);
  }
  // Counted from the result, not from each append. With 3 entries at first, 5 offered and 6 at the
  // end, 3 were added and 2 were already present.
  size_t added = Entries(merged).size() - before;
  if (!file.Commit(merged, &why)) throw BadInput(why);
  out << output << ": " << added << " of " << offered << " entries added (" << offered - added << " already present), "
      << merged.size() << " bytes\n";
  return kExitSuccess;
}

}  // namespace

// Help and version return before the try block; an empty command line is answered with the usage
// text and kExitBadInput.
int RunEfiSiglist(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << "efi-siglist: no command given\n" << kUsage;
    return kExitBadInput;
  }
  const std::string& cmd = args[0];
  if (cmd == "-h" || cmd == "--help") {
    out << kUsage << "\n" << kHelp;
    return kExitSuccess;
  }
  if (cmd == "--version") {
    out << VersionLine("efi-siglist") << "\n";
    return kExitSuccess;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  try {
    if (cmd == "make") return Make(rest, out);
    if (cmd == "show") return Show(rest, out);
    if (cmd == "diff") return Diff(rest, out);
    if (cmd == "merge") return Merge(rest, out);
    if (cmd == "auth") return siglist::Auth(rest, out);
    if (cmd == "verify-auth") return siglist::VerifyAuth(rest, out);
    // Thrown inside the try so that an unknown command gets the same message and usage text as a
    // bad option.
    throw Usage("unknown command " + cmd);
  } catch (const Usage& e) {
    err << "efi-siglist: " << e.what() << "\n" << kUsage;
  } catch (const std::runtime_error& e) {
    // Takes BadInput and any other runtime_error a command lets through; exceptions of other kinds
    // leave this function.
    err << "efi-siglist: " << e.what() << "\n";
  }
  return kExitBadInput;
}

}  // namespace tools
