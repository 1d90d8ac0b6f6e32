/*
 * Lays out signature lists byte by byte and checks what the decoder and the fault finder make of
 * them, then tests the file readers and the JSON reader that stand beside them. Sha256List and
 * List build single lists, and Cat joins them or puts a prefix in front. DecodeSignatureFile is
 * judged by the form it reports and the list bytes left once that form's prefix is gone,
 * SignatureListFault by an offset and a piece of its message. The file tests work in temporary
 * directories named after the process id, so that runs side by side do not meet.
 */
#include "tools/common/siglist_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/tools.h"
#include "tools/common/strict_json.h"

namespace {

using tools::DecodeSignatureFile;
using tools::SigFileForm;

// One EFI_CERT_SHA256_GUID list holding `count` entries (owner + 32 bytes).
std::vector<uint8_t> Sha256List(int count) {
  // The type GUID comes first, in stored order: its first three fields have their low byte first.
  std::vector<uint8_t> v = {0x26, 0x16, 0xC4, 0xC1, 0x4C, 0x50, 0x92, 0x40,
                            0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28};
  // 28 bytes of list header (16 of type, three sizes of 4) and 48 for each entry: two entries give
  // 28 + 96 = 124.
  uint32_t size = 28 + 48 * count;
  // List size, header size and entry size in the order the header holds them, low byte first. The
  // header size of 0 puts the first entry right behind these fields.
  for (uint32_t x : {size, 0u, 48u})
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
  // Owner and hash alike are filled with a running count that wraps at 256, so a decoder that
  // drops or shifts bytes gives a different vector.
  for (int i = 0; i < 48 * count; ++i) v.push_back(static_cast<uint8_t>(i));
  return v;
}

// Takes the first part by value and grows that copy, so the caller's vector stays as it was and
// can be used again in the next case.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SignatureFile, DecodesEachForm) {
  // Two lists in a row, 124 and 76 bytes, so that a decoder stopping after the first list would be
  // noticed.
  auto lists = Cat(Sha256List(2), Sha256List(1));
  auto raw = DecodeSignatureFile(lists);
  EXPECT_EQ(SigFileForm::RawList, raw.form);
  EXPECT_EQ(lists, raw.lists);

  // The four bytes in front stand for the attribute word efivarfs puts before a variable's data;
  // the lists must come back without them.
  auto efivarfs = DecodeSignatureFile(Cat({0x27, 0, 0, 0}, lists));
  EXPECT_EQ(SigFileForm::Efivarfs, efivarfs.form);
  EXPECT_EQ(lists, efivarfs.lists);

  // EFI_TIME, then a WIN_CERTIFICATE_UEFI_GUID of 24 + 5 bytes.
  std::vector<uint8_t> auth(16, 0);
  // The year of the EFI_TIME, low byte first: 0x07EA is 2026. The other fourteen bytes stay zero.
  auth[0] = 0xEA;
  auth[1] = 0x07;
  // The length 29 counts itself (4 bytes), revision (2), certificate type (2), the GUID (16) and 5
  // bytes of certificate data. The lists therefore start at 16 + 29 = 45, and a length that left
  // out any of these would cut in at the wrong place.
  for (uint8_t b : {29,   0,    0,    0,    0x00, 0x02, 0xF1, 0x0E, 0x9D, 0xD2, 0xAF, 0x4A, 0xDF, 0x68, 0xEE,
                    0x49, 0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7, 1,    2,    3,    4,    5})
    auth.push_back(b);
  auto authenticated = DecodeSignatureFile(Cat(auth, lists));
  EXPECT_EQ(SigFileForm::Authenticated, authenticated.form);
  EXPECT_EQ(lists, authenticated.lists);
}

// A list header of the given type and sizes, then Body bytes of noise.
std::vector<uint8_t> List(const std::vector<uint8_t>& type, uint32_t list_size, uint32_t header_size,
                          uint32_t signature_size, size_t body) {
  // The three sizes are written as given and not checked against the body, which lets a case claim
  // more or fewer bytes than the list has.
  std::vector<uint8_t> v = type;
  for (uint32_t x : {list_size, header_size, signature_size})
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
  // The body's content plays no part in the faults checked here, which concern sizes and offsets.
  for (size_t i = 0; i < body; ++i) v.push_back(static_cast<uint8_t>(0xA0 + i));
  return v;
}
// UEFI's EFI_CERT_*_GUID values as stored, little-endian (SHA-1 is
// 826CA512-CF10-4AC9-B187-BE01496631BD), and a type no one defines.
const std::vector<uint8_t> kSha1 = {0x12, 0xA5, 0x6C, 0x82, 0x10, 0xCF, 0xC9, 0x4A,
                                    0xB1, 0x87, 0xBE, 0x01, 0x49, 0x66, 0x31, 0xBD};
// The same sixteen bytes as in Sha256List, so lists from either builder are of one type.
const std::vector<uint8_t> kSha256 = {0x26, 0x16, 0xC4, 0xC1, 0x4C, 0x50, 0x92, 0x40,
                                      0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28};
const std::vector<uint8_t> kSha384 = {0x07, 0x53, 0x3E, 0xFF, 0xD0, 0x9F, 0xC9, 0x48,
                                      0x85, 0xF1, 0x8A, 0xD5, 0x6C, 0x70, 0x1E, 0x01};
const std::vector<uint8_t> kSha512 = {0xAE, 0x0F, 0x3E, 0x09, 0xC4, 0xA6, 0x50, 0x4F,
                                      0x9F, 0x1B, 0xD4, 0x1E, 0x2B, 0x89, 0xC1, 0x9A};
const std::vector<uint8_t> kX509 = {0xA1, 0x59, 0xC0, 0xA5, 0xE4, 0x94, 0xA7, 0x4A,
                                    0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72};
const std::vector<uint8_t> kX509Sha256 = {0x92, 0xA4, 0xD2, 0x3B, 0xC0, 0x96, 0x79, 0x40,
                                          0xB4, 0x20, 0xFC, 0xF9, 0x8E, 0xF1, 0x03, 0xED};
const std::vector<uint8_t> kX509Sha384 = {0x6E, 0x87, 0x76, 0x70, 0xC2, 0x80, 0xE6, 0x4E,
                                          0xAA, 0xD2, 0x28, 0xB3, 0x49, 0xA6, 0x86, 0x5B};
const std::vector<uint8_t> kX509Sha512 = {0x63, 0xBF, 0x6D, 0x44, 0x02, 0x25, 0xDA, 0x4C,
                                          0xBC, 0xFA, 0x24, 0x65, 0xD2, 0xB0, 0xFE, 0x9D};
const std::vector<uint8_t> kOther = {0x5E, 0x1A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99};

// Lists parse when they end exactly at the data's end; the first fault is
// named by the offset of the list (or stray bytes) it lies in and by the
// field that breaks.
TEST(SignatureLists, FaultsByOffsetAndCause) {
  // 28 + 2 * 48 = 124 = 0x7C. The cases that put this list first expect their fault at 0x7C, which
  // shows that offsets count from the start of the data and not from the faulty list.
  auto good = List(kSha256, 28 + 2 * 48, 0, 48, 2 * 48);  // 0x7C bytes
  // Each faulty case breaks one rule. The list with 50 bytes of 36-byte entries leaves 14 over;
  // the one past the data claims 28 + 144 = 172 bytes where 124 exist; the header cut short has 27
  // bytes (0x1B), one too few to hold its sizes.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::optional<uint64_t> offset;  // none: the lists parse
    // Looked for inside the message, so a case can name just the part that matters; not used where
    // the lists parse.
    const char* says;
  } cases[] = {
      {"empty", {}, std::nullopt, ""},
      {"every known type at its size",
       Cat(Cat(Cat(List(kSha1, 28 + 36, 0, 36, 36), List(kSha384, 28 + 64, 0, 64, 64)),
               Cat(List(kSha512, 28 + 80, 0, 80, 80), List(kX509Sha256, 28 + 64, 0, 64, 64))),
           Cat(Cat(List(kX509Sha384, 28 + 80, 0, 80, 80), List(kX509Sha512, 28 + 96, 0, 96, 96)),
               List(kX509, 28 + 17 + 300, 0, 317, 317))),
       std::nullopt, ""},
      {"a list of no known type is framing only", Cat(List(kOther, 28 + 7, 4, 0, 7), good), std::nullopt, ""},
      {"a header inside the list", List(kSha256, 28 + 8 + 48, 8, 48, 8 + 48), std::nullopt, ""},
      {"SHA-256 entries of 49 bytes", Cat(good, List(kSha256, 28 + 49, 0, 49, 49)), 0x7C, "SignatureSize 49, not 48"},
      {"SHA-1 entries of 32 bytes", List(kSha1, 28 + 32, 0, 32, 32), 0, "SignatureSize 32, not 36"},
      {"SHA-384 entries of 48 bytes", List(kSha384, 28 + 48, 0, 48, 48), 0, "not 64"},
      {"SHA-512 entries of 64 bytes", List(kSha512, 28 + 64, 0, 64, 64), 0, "not 80"},
      {"certificate hash without its time", List(kX509Sha256, 28 + 48, 0, 48, 48), 0, "SignatureSize 48, not 64"},
      {"SHA-384 certificate hash cut", List(kX509Sha384, 28 + 72, 0, 72, 72), 0, "not 80"},
      {"SHA-512 certificate hash cut", List(kX509Sha512, 28 + 80, 0, 80, 80), 0, "not 96"},
      {"a certificate entry of only its owner", List(kX509, 28 + 16, 0, 16, 16), 0, "SignatureSize 16"},
      {"entries that do not fill the list", List(kSha1, 28 + 50, 0, 36, 50), 0, "not a whole number"},
      {"a list below its 28-byte header", Cat(good, List(kSha256, 20, 0, 48, 0)), 0x7C, "SignatureListSize 0x14"},
      {"a list too small for its header", List(kOther, 28 + 8, 100, 0, 8), 0, "SignatureHeaderSize 0x64"},
      {"a list past the data", List(kSha256, 28 + 3 * 48, 0, 48, 2 * 48), 0, "past the end of the data"},
      {"a 4 GiB list", List(kSha256, 0xFFFFFFFF, 0, 48, 48), 0, "past the end"},
      {"stray bytes behind the last list", Cat(good, {1, 2, 3}), 0x7C, "0x3 bytes after the last list"},
      {"a header cut short", Cat(good, std::vector<uint8_t>(good.begin(), good.begin() + 27)), 0x7C, "0x1B bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<tools::SigListFault> f = tools::SignatureListFault(c.bytes);
    // Both sides must agree on whether there is a fault before either optional is read below. On a
    // mismatch the test ends here, and a fault nobody expected is printed.
    ASSERT_EQ(c.offset.has_value(), f.has_value()) << (f ? f->what : "parses");
    // The lists parsed as expected, so there is no offset or message to compare.
    if (!f) continue;
    EXPECT_EQ(*c.offset, f->offset);
    EXPECT_THAT(f->what, ::testing::HasSubstr(c.says));
  }
}

// Lists that do not parse are the firmware's to judge: the file hands them
// over as they are, in the form under which they parse furthest.
TEST(SignatureFile, KeepsMalformedListsAsTheyAre) {
  auto good = Sha256List(1);
  // The first list is sound and 76 bytes long; the second has entries of 49 bytes, so parsing gets
  // as far as offset 76 before it fails.
  auto bad = Cat(good, List(kSha256, 28 + 49, 0, 49, 49));
  auto raw = DecodeSignatureFile(bad);
  EXPECT_EQ(SigFileForm::RawList, raw.form);
  EXPECT_EQ(bad, raw.lists);
  // Read as a raw list, these bytes fail at once: the size field would fall on the last four bytes
  // of the GUID and claim 0x28439336 bytes. Behind the four-byte word the first list parses, and
  // so the efivarfs form wins.
  auto efivarfs = DecodeSignatureFile(Cat({0x27, 0, 0, 0}, bad));
  EXPECT_EQ(SigFileForm::Efivarfs, efivarfs.form);
  EXPECT_EQ(bad, efivarfs.lists);
  // Ten bytes are too few for any list header. The bytes must come back whole; the form reported
  // for them is left open.
  auto noise = std::vector<uint8_t>{'n', 'o', 't', ' ', 'a', ' ', 'l', 'i', 's', 't'};
  EXPECT_EQ(noise, DecodeSignatureFile(noise).lists);
  // An authenticated payload whose header does not fit is still refused.
  std::vector<uint8_t> auth(16, 0);
  // The certificate claims 0xFF = 255 bytes, but just its 24 bytes of fixed fields are there, so
  // no place for the lists can be worked out.
  for (uint8_t b : {0xFF, 0,    0,    0,    0x00, 0x02, 0xF1, 0x0E, 0x9D, 0xD2, 0xAF, 0x4A,
                    0xDF, 0x68, 0xEE, 0x49, 0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7})
    auth.push_back(b);
  EXPECT_THROW(DecodeSignatureFile(auth), std::runtime_error);
}

TEST(SignatureFile, EfitoolsOutputDecodes) {
  SKIP_UNLESS_INSTALLED("hash-to-efi-sig-list");
  // The process id keeps two runs on one machine out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("siglist-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary and closes at the end of this statement, so the bytes are on file
  // before the command below reads them.
  std::ofstream(dir / "blob.bin") << "any bytes at all";
  std::string cmd =
      "hash-to-efi-sig-list " + (dir / "blob.bin").string() + " " + (dir / "h.esl").string() + " >/dev/null 2>&1";
  // Without a list file there is nothing to decode, so a failed command ends the test here.
  ASSERT_EQ(0, std::system(cmd.c_str()));
  auto f = tools::ReadSignatureFile((dir / "h.esl").string());
  EXPECT_EQ(SigFileForm::RawList, f.form);
  // One hashed file gives one list with one entry: a 28-byte header and 48 bytes of owner and
  // hash.
  EXPECT_EQ(28u + 48u, f.lists.size());
  std::filesystem::remove_all(dir);
}

// Inputs that are not files of a readable size are named, never read, by
// either reader; a file's bytes are the same read or mapped.
TEST(InputFile, DirectoriesAndOversizedFilesAreRefused) {
  auto dir = std::filesystem::temp_directory_path() / ("input-file-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto read = [](const std::string& path) { return tools::ReadFileBytes(path); };
  // The bytes are copied out because the mapping object goes away when the lambda returns.
  auto map = [](const std::string& path) {
    tools::MappedFile f(path);
    return std::vector<uint8_t>(f.Bytes().begin(), f.Bytes().end());
  };
  // Both readers go through the same checks and must give the same messages. The first element
  // spells out the function type from which the list's type is deduced; the second is converted to
  // it.
  for (const auto& reader : {std::function<std::vector<uint8_t>(const std::string&)>(read), {map}}) {
    // Turns the outcome into text to compare: the error's message, or "(read)" if the reader took
    // the file. An exception of another type is not caught and fails the test.
    auto message = [&](const std::string& path) {
      try {
        reader(path);
      } catch (const std::runtime_error& e) {
        return std::string(e.what());
      }
      return std::string("(read)");
    };
    EXPECT_EQ(dir.string() + ": is a directory", message(dir.string()));
    EXPECT_EQ("/dev/null: is not a regular file", message("/dev/null"));
    EXPECT_EQ((dir / "none").string() + ": cannot be read (No such file or directory)",
              message((dir / "none").string()));
    auto fifo = dir / "fifo";
    // Opening a FIFO to read blocks until a writer comes, and none does here; a reader that opened
    // it in the plain way would hang the test.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ(fifo.string() + ": is not a regular file", message(fifo.string())) << "refused, not waited on";
    // The second reader's round makes the FIFO again, and mkfifo fails if the name is taken.
    std::filesystem::remove(fifo);
    auto big = dir / "disk.img";
    std::ofstream(big).put('x');
    // One byte over the limit, the smallest size that must be refused.
    std::filesystem::resize_file(big, tools::kMaxInputFile + 1);  // sparse: takes no room
    EXPECT_EQ(big.string() + ": larger than 4 GiB, too large for an image or a list", message(big.string()));
    // Truncating brings the oversized file down to four bytes. The length is given because the
    // text holds a NUL, at which a plain string write would stop.
    std::ofstream(big, std::ios::binary | std::ios::trunc).write("MZ\0\xff", 4);
    EXPECT_EQ((std::vector<uint8_t>{'M', 'Z', 0, 0xFF}), reader(big.string()));
    // Opening with trunc and writing nothing leaves an empty file, which has to read as no bytes
    // and not as an error. mmap itself refuses a length of zero.
    std::ofstream(big, std::ios::binary | std::ios::trunc);
    EXPECT_EQ(std::vector<uint8_t>{}, reader(big.string()));
    std::filesystem::remove(big);
  }
  std::filesystem::remove_all(dir);
}

TEST(StrictJson, NamesTheFieldAtFault) {
  auto doc = nlohmann::json::parse(R"({"platform": {"pcie": [{"bus": 1}, {"buss": 2}]}, "x": "0x10"})");
  tools::Field root(doc, "");
  // The value is a JSON string, not a number: U64 reads the text "0x10" as 16.
  EXPECT_EQ(16u, root.Get("x").U64());
  auto platform = root.Get("platform");
  auto items = platform.Get("pcie").Items();
  EXPECT_EQ(1u, items[0].Get("bus").U64(255));
  // Passes because "bus", the one field of this item, has been asked for.
  items[0].Done();
  try {
    // The item holds "buss", so asking for "bus" must throw, with the full path including the
    // array index. FAIL is reached just when nothing was thrown.
    items[1].Get("bus");
    FAIL();
  } catch (const tools::FieldError& e) {
    EXPECT_EQ("platform.pcie[1].bus", e.path());
  }
  try {
    // Done reports a field that was there but not asked for, which is how a misspelt name comes to
    // light.
    items[1].Done();
    FAIL();
  } catch (const tools::FieldError& e) {
    EXPECT_EQ("platform.pcie[1].buss", e.path());
  }
  auto big = nlohmann::json::parse(R"({"n": 300})");
  tools::Field f(big, "");
  // The argument is the largest value allowed: 300 is over 255 and is refused rather than cut to
  // 44.
  EXPECT_THROW(f.Get("n").U64(255), tools::FieldError);
}

// Numbers as text: decimal or 0x hex only; a sign, blanks, octal or an
// overflow is refused rather than read as some other value.
TEST(StrictJson, NumberText) {
  // The hex flag says whether the 0x form is allowed at all. "010" is ten, not eight, and 2^64 - 1
  // is the last number that fits; one more must be refused, not wrapped to 0.
  struct {
    const char* text;
    bool hex, ok;
    uint64_t value;
  } cases[] = {
      {"0", true, true, 0},
      {"010", true, true, 10},
      {"0x1F", true, true, 31},
      {"0X1f", true, true, 31},
      {"0x1F", false, false, 0},
      {"18446744073709551615", true, true, UINT64_MAX},
      {"18446744073709551616", true, false, 0},
      {"-1", true, false, 0},
      {"+5", true, false, 0},
      {" 1", true, false, 0},
      {"1 ", true, false, 0},
      {"0x", true, false, 0},
      {"", true, false, 0},
      {"0x-1", true, false, 0},
      {"12a", true, false, 0},
  };
  for (const auto& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(c.ok, tools::ParseNumber(c.text, &v, c.hex)) << '"' << c.text << '"';
    // The output is compared just after a success; what a refusal leaves in it is not part of the
    // test.
    if (c.ok) EXPECT_EQ(c.value, v) << c.text;
  }
}

}  // namespace
