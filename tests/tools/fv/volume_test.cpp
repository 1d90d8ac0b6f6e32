// Firmware files and volumes as efi-pack writes them, checked against the
// layout written out from PI by hand, and the reader's refusals: each
// corruption gives the offset and the check that failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/fv/ffs_build.h"
#include "tools/fv/fv_read.h"
#include "tools/fv/guid_names.h"

namespace {

using fv::Bytes;
using ::testing::HasSubstr;

const EFI_GUID kA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const EFI_GUID kB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};

// Reads n bytes, at most 4, as a little-endian number by taking the highest first: FE FF FF gives
// 0xFFFFFE. The caller must keep at + n within b.
uint32_t Le(const Bytes& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}

// The size follows from the sections: 24 header bytes, 8 for the dependency section, 4 +
// image_size rounded up to a multiple of 4, and 12 for the name. That gives 56 bytes for an image
// of 5 and 52 for one of 3, numbers the offsets below are built on. The image bytes run 3, 10, 17
// and so on, so neighbours differ and shifted data shows.
Bytes Driver(const EFI_GUID& name, size_t image_size, uint32_t align = 1) {
  Bytes image(image_size);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + 3);
  Bytes depex = {0x06, 0x08};
  return fv::MakeFile(name, 0x07,
                      fv::JoinSections({fv::MakeSection(0x13, depex), fv::MakeSection(0x10, image),
                                        fv::MakeSection(0x15, fv::UserInterfaceBody(u"Drv"))}),
                      align);
}

// The 0 leaves the volume's size to the builder, which rounds up to whole blocks: 180 bytes in use
// become one block of 0x200. A failure here is not fatal, so the caller goes on with whatever v
// holds.
Bytes Volume(const std::vector<Bytes>& files, uint32_t block = 0x200) {
  Bytes v;
  std::string error;
  EXPECT_TRUE(fv::MakeVolume(files, {block, 0}, &v, &error)) << error;
  return v;
}

TEST(FirmwareFile, LayoutAsWrittenOutByHand) {
  Bytes f = Driver(kA, 5);
  // Header 24, depex section 4+2 (padded to 8), PE32 section 4+5 (padded to 20), UI 4+8.
  ASSERT_EQ(24u + 8 + 12 + 12, f.size());
  EXPECT_EQ((Bytes{0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33}), Bytes(f.begin(), f.begin() + 8));
  EXPECT_EQ(0x07, f[18]);             // EFI_FV_FILETYPE_DRIVER
  EXPECT_EQ(0x40, f[19]);             // FFS_ATTRIB_CHECKSUM
  EXPECT_EQ(f.size(), Le(f, 20, 3));  // Size
  EXPECT_EQ(0xF8, f[23]);             // valid, erase polarity 1
  // Both sums are modulo 256. The header sum leaves out byte 17, the data checksum, and byte 23,
  // the state, which is why the state can change later without a new header checksum. The data
  // checksum covers what follows the 24 header bytes.
  uint8_t header_sum = 0, all = 0;
  for (size_t i = 0; i < 24; ++i) header_sum = static_cast<uint8_t>(header_sum + (i == 17 || i == 23 ? 0 : f[i]));
  for (size_t i = 24; i < f.size(); ++i) all = static_cast<uint8_t>(all + f[i]);
  EXPECT_EQ(0, header_sum);
  EXPECT_EQ(0, static_cast<uint8_t>(all + f[17]));
  // The section size of 6 counts header and body but not the two padding bytes, so the next
  // section starts at 32 and not at 30.
  EXPECT_EQ((Bytes{6, 0, 0, 0x13, 0x06, 0x08, 0, 0}), Bytes(f.begin() + 24, f.begin() + 32));
  EXPECT_EQ((Bytes{9, 0, 0, 0x10}), Bytes(f.begin() + 32, f.begin() + 36));
  EXPECT_EQ((Bytes{12, 0, 0, 0x15, 'D', 0, 'r', 0, 'v', 0, 0, 0}), Bytes(f.begin() + 44, f.end()));
}

TEST(FirmwareFile, VersionSection) {
  EXPECT_EQ((Bytes{10, 0, 0, 0x14, 0x34, 0x12, '1', 0, 0, 0}), fv::MakeSection(0x14, fv::VersionBody(0x1234, u"1")));
}

TEST(FirmwareFile, LargeForms) {
  // A section of 16 MiB and more has Size 0xFFFFFF and a 32-bit ExtendedSize;
  // a file that large has the large attribute, Size 0 and a 64-bit ExtendedSize.
  Bytes body(0x1000000);
  Bytes s = fv::MakeSection(0x19, body);
  EXPECT_EQ((Bytes{0xFF, 0xFF, 0xFF, 0x19, 0x08, 0x00, 0x00, 0x01}), Bytes(s.begin(), s.begin() + 8));
  Bytes f = fv::MakeFile(kA, 0x07, s);
  EXPECT_EQ(0x41, f[19]);
  EXPECT_EQ(0u, Le(f, 20, 3));
  EXPECT_EQ(32u + s.size(), Le(f, 24, 4));
  EXPECT_EQ(0u, Le(f, 28, 4));
  // 0xFFFFFA + 4 = 0xFFFFFE is the largest size the 3-byte field can hold, since 0xFFFFFF marks
  // the extended form.
  Bytes small = fv::MakeSection(0x19, Bytes(0xFFFFFA));
  EXPECT_EQ((Bytes{0xFE, 0xFF, 0xFF, 0x19}), Bytes(small.begin(), small.begin() + 4));
}

TEST(FirmwareVolume, HeaderAndBlockMapAsWrittenOutByHand) {
  Bytes v = Volume({Driver(kA, 5), Driver(kB, 3)});
  ASSERT_EQ(0x200u, v.size());
  EXPECT_EQ(Bytes(16, 0), Bytes(v.begin(), v.begin() + 16));
  // EFI_FIRMWARE_FILE_SYSTEM2_GUID 8C8CE578-8A3D-4F1C-9935-896185C32DD3.
  EXPECT_EQ((Bytes{0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F, 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}),
            Bytes(v.begin() + 16, v.begin() + 32));
  EXPECT_EQ(0x200u, Le(v, 32, 4));
  EXPECT_EQ(0u, Le(v, 36, 4));
  EXPECT_EQ((Bytes{'_', 'F', 'V', 'H'}), Bytes(v.begin() + 40, v.begin() + 44));
  EXPECT_NE(0u, Le(v, 44, 4) & 0x800);  // erase polarity 1
  // 56 fixed bytes and two 8-byte block map entries: one block of 0x200 bytes, and the zero entry
  // that ends the map.
  EXPECT_EQ(0x48u, Le(v, 48, 2));
  EXPECT_EQ(0u, Le(v, 52, 2));  // no extended header
  EXPECT_EQ(2, v[55]);
  EXPECT_EQ(1u, Le(v, 56, 4));
  EXPECT_EQ(0x200u, Le(v, 60, 4));
  EXPECT_EQ(0u, Le(v, 64, 4) | Le(v, 68, 4));
  uint16_t sum = 0;
  for (size_t i = 0; i < 0x48; i += 2) sum = static_cast<uint16_t>(sum + Le(v, i, 2));
  EXPECT_EQ(0, sum);
  // The files one after the other from the end of the header (56 bytes is
  // already a multiple of 8), then erased free space.
  EXPECT_EQ(Driver(kA, 5), Bytes(v.begin() + 0x48, v.begin() + 0x48 + 56));
  EXPECT_EQ(Driver(kB, 3), Bytes(v.begin() + 0x48 + 56, v.begin() + 0x48 + 56 + 52));
  EXPECT_EQ(Bytes(0x200 - 0x48 - 56 - 52, 0xFF), Bytes(v.begin() + 0x48 + 56 + 52, v.end()));

  fv::VolumeInfo info;
  fv::FvError e;
  ASSERT_TRUE(fv::ReadVolume(v.data(), v.size(), &info, &e)) << fv::FvErrorText(e);
  ASSERT_EQ(2u, info.files.size());
  EXPECT_EQ(0x48u + 56, info.files[1].offset);
  ASSERT_EQ(3u, info.files[0].sections.size());
  EXPECT_EQ(0x10, info.files[0].sections[1].type);
  // Offsets count from the start of the volume, not of the file: 72 + 24 + 8 reaches the section
  // header, and its 4 bytes bring the body to 108.
  EXPECT_EQ(0x48u + 24 + 8 + 4, info.files[0].sections[1].body);
  EXPECT_EQ(5u, info.files[0].sections[1].body_size);
}

TEST(FirmwareVolume, SameInputsSameBytes) {
  EXPECT_EQ(Volume({Driver(kA, 100), Driver(kB, 7, 4096)}), Volume({Driver(kA, 100), Driver(kB, 7, 4096)}));
}

TEST(FirmwareVolume, AlignedFilesAfterPadFiles) {
  // Data of 16 bytes' alignment where the next file would start at 8 mod 16:
  // 8 bytes are too few for a pad file, so the pad file takes 24.
  for (uint32_t align : {16u, 128u, 4096u}) {
    SCOPED_TRACE(align);
    Bytes v = Volume({Driver(kA, 5), Driver(kB, 3, align)}, 0x1000);
    fv::VolumeInfo info;
    fv::FvError e;
    ASSERT_TRUE(fv::ReadVolume(v.data(), v.size(), &info, &e)) << fv::FvErrorText(e);
    ASSERT_EQ(3u, info.files.size());
    const fv::FileInfo& pad = info.files[1];
    const fv::FileInfo& aligned = info.files[2];
    EXPECT_EQ(0xF0, pad.type);
    EXPECT_EQ(0x48u + 56, pad.offset);
    EXPECT_EQ(pad.offset + pad.size, aligned.offset);
    EXPECT_GE(pad.size, 24u);
    EXPECT_EQ(0u, (aligned.offset + 24) % align);
    // The pad file may be no longer than needed. With alignment 16 the data would fall at 152;
    // moving it to 160 leaves only 8 bytes, so it goes to 176 and the pad file is exactly 24
    // bytes, under the limit of 40. With 128 the data goes to 256 and the pad file takes 104
    // bytes.
    EXPECT_LT(aligned.offset + 24 - (pad.offset + 24), align + 24);
    EXPECT_EQ(Bytes(pad.size - 24, 0xFF), Bytes(v.begin() + pad.offset + 24, v.begin() + aligned.offset));
    // The volume's own alignment covers its files'.
    EXPECT_GE(1u << ((Le(v, 44, 4) >> 16) & 0x1F), align);
  }
}

TEST(FirmwareVolume, ALargeFileMakesItFfs3) {
  Bytes big = fv::MakeFile(kA, 0x07, fv::MakeSection(0x10, Bytes(0x1000000, 0x5A)));
  Bytes v = Volume({big, Driver(kB, 3)}, 0x10000);
  // EFI_FIRMWARE_FILE_SYSTEM3_GUID 5473C07A-3DCB-4DCA-BD6F-1E9689E7349A.
  EXPECT_EQ((Bytes{0x7A, 0xC0, 0x73, 0x54, 0xCB, 0x3D, 0xCA, 0x4D, 0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}),
            Bytes(v.begin() + 16, v.begin() + 32));
  fv::VolumeInfo info;
  fv::FvError e;
  ASSERT_TRUE(fv::ReadVolume(v.data(), v.size(), &info, &e)) << fv::FvErrorText(e);
  ASSERT_EQ(2u, info.files.size());
  EXPECT_EQ(32u, info.files[0].header_size);
  EXPECT_EQ(0x1000000u, info.files[0].sections[0].body_size);
}

TEST(FirmwareVolume, BuilderRefusals) {
  Bytes v;
  std::string error;
  Bytes bad = Driver(kA, 5);
  // Byte 30 is padding after the dependency section, outside the section's contents but still
  // under the data checksum. The message counts files from 1.
  bad[30] ^= 1;
  EXPECT_FALSE(fv::MakeVolume({Driver(kB, 3), bad}, {}, &v, &error));
  EXPECT_THAT(error, HasSubstr("file 2 is not one valid firmware file"));
  EXPECT_FALSE(fv::MakeVolume({Driver(kA, 5)}, {0x200, 0x100}, &v, &error));
  EXPECT_THAT(error, HasSubstr("not a whole number of 512-byte blocks"));
  // The file alone takes 24 + 8 + 504 + 12 = 548 bytes, more than the single 512-byte block
  // allowed.
  EXPECT_FALSE(fv::MakeVolume({Driver(kA, 500)}, {0x200, 0x200}, &v, &error));
  EXPECT_THAT(error, HasSubstr("the files need"));
}

// Sets the volume header checksum again after a change to the header.
void Reseal(Bytes& v) {
  size_t len = Le(v, 48, 2);
  // The old checksum must not count in the new sum. With the field at 0, the negated sum brings
  // the 16-bit total of the header, block map included, back to 0.
  v[50] = v[51] = 0;
  uint16_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum = static_cast<uint16_t>(sum + Le(v, i, 2));
  sum = static_cast<uint16_t>(-sum);
  v[50] = static_cast<uint8_t>(sum);
  v[51] = static_cast<uint8_t>(sum >> 8);
}
// The same for the file header at Offset (24 bytes).
void ResealFile(Bytes& v, size_t at) {
  v[at + 16] = 0;
  uint8_t sum = 0;
  // Bytes 17 and 23 stay out, as in the layout test. The data checksum is not touched, so a change
  // to the file's body has to repair that one itself.
  for (size_t i = 0; i < 24; ++i) sum = static_cast<uint8_t>(sum + (i == 17 || i == 23 ? 0 : v[at + i]));
  v[at + 16] = static_cast<uint8_t>(-sum);
}

// One kind of damage to a sound two-file volume and the answer expected: change edits the bytes in
// place, offset is where the reader must point, and check is a part of its message. name also
// becomes part of the test's name, so it may hold only letters, digits and underscores.
struct Corruption {
  const char* name;
  std::function<void(Bytes&)> change;
  uint64_t offset;
  const char* check;
};

void PrintTo(const Corruption& c, std::ostream* os) { *os << c.name; }

class VolumeRefuses : public ::testing::TestWithParam<Corruption> {};

TEST_P(VolumeRefuses, WithOffsetAndCheck) {
  Bytes v = Volume({Driver(kA, 5), Driver(kB, 3)});
  GetParam().change(v);
  fv::VolumeInfo info;
  fv::FvError e;
  ASSERT_FALSE(fv::ReadVolume(v.data(), v.size(), &info, &e));
  EXPECT_EQ(GetParam().offset, e.offset) << e.check;
  EXPECT_THAT(e.check, HasSubstr(GetParam().check));
}

// Where the two files begin in the volume the test builds. kSecond rests on the first driver being
// 56 bytes long.
constexpr size_t kFirst = 0x48, kSecond = 0x48 + 56;

// Past the signature, a case that edits a checksummed header field repairs the checksum too,
// unless the checksum is its subject; the state byte needs no repair. Some numbers: 2 blocks of
// 0x200 bytes give 0x400; 0x10 in the second size byte turns 52 into 0x1034, far beyond the 0x200
// volume; 0x28 puts 5 in the alignment bits, which stands for 4096, while the second file's data
// lies at 152.
INSTANTIATE_TEST_SUITE_P(
    Corruptions, VolumeRefuses,
    ::testing::Values(
        Corruption{"short", [](Bytes& v) { v.resize(40); }, 0, "volume header cut short"},
        Corruption{"signature", [](Bytes& v) { v[41] = 'X'; }, 40, "no volume signature"},
        Corruption{"trailing", [](Bytes& v) { v.push_back(0xFF); }, 32, "differs from the file's 0x201 bytes"},
        Corruption{"header_checksum", [](Bytes& v) { v[44] ^= 0x01; }, 50, "volume header checksum"},
        Corruption{"revision", [](Bytes& v) { v[55] = 1, Reseal(v); }, 55, "volume revision 1"},
        Corruption{"file_system", [](Bytes& v) { v[16] ^= 1, Reseal(v); }, 16, "neither FFS2 nor FFS3"},
        Corruption{"block_map", [](Bytes& v) { v[56] = 2, Reseal(v); }, 56, "block map covers 0x400 bytes"},
        Corruption{"block_map_zero", [](Bytes& v) { v[64] = 1, Reseal(v); }, 64, "zero count or length"},
        Corruption{"file_header_checksum", [](Bytes& v) { v[kSecond + 2] ^= 0x10; }, kSecond, "file header checksum"},
        Corruption{"file_data_checksum", [](Bytes& v) { v[kFirst + 40] ^= 0x10; }, kFirst + 17, "file data checksum"},
        Corruption{"fixed_checksum",
                   [](Bytes& v) { v[kFirst + 19] &= static_cast<uint8_t>(~0x40), ResealFile(v, kFirst); }, kFirst + 17,
                   "carries 0xAA"},
        Corruption{"never_completed", [](Bytes& v) { v[kFirst + 23] = 0xFE; }, kFirst + 23, "never completed"},
        Corruption{"file_too_long", [](Bytes& v) { v[kSecond + 21] = 0x10, ResealFile(v, kSecond); }, kSecond,
                   "runs past the end of the volume"},
        Corruption{"file_too_short", [](Bytes& v) { v[kSecond + 20] = 8, ResealFile(v, kSecond); }, kSecond,
                   "smaller than its header"},
        Corruption{"large_in_ffs2", [](Bytes& v) { v[kFirst + 19] |= 0x01, ResealFile(v, kFirst); }, kFirst,
                   "large file in a volume of the FFS2 file system"},
        Corruption{"misaligned", [](Bytes& v) { v[kSecond + 19] |= 0x28, ResealFile(v, kSecond); },  // 4 KiB alignment
                   kSecond, "is not aligned to its 4096-byte alignment"},
        Corruption{"duplicate",
                   [](Bytes& v) {
                     for (int i = 0; i < 16; ++i) v[kSecond + i] = v[kFirst + i];
                     // The name lies in the header, so only the header checksum has to follow; the
                     // bodies and their data checksums stay as they were.
                     ResealFile(v, kSecond);
                   },
                   kSecond, "a second file named 11111111-2222-3333-4444-555555555555"},
        Corruption{"section_past_file",
                   [](Bytes& v) {
                     v[kFirst + 32] = 0x40;  // the PE32 section's size
                     // A size of 0x40 at file offset 32 reaches 96 in a file of 56 bytes. The size
                     // byte is under the data checksum, which is set again here so that the
                     // section's length is the only fault.
                     uint8_t s = 0;
                     for (size_t i = kFirst + 24; i < kFirst + 56; ++i) s = static_cast<uint8_t>(s + v[i]);
                     v[kFirst + 17] = static_cast<uint8_t>(-s);
                   },
                   kFirst + 32, "runs past the end of its file"},
        Corruption{"free_space", [](Bytes& v) { v[0x1F0] = 0x00; }, 0x1F0, "data in the volume's free space"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FirmwareVolume, DeletedFilesAreSkipped) {
  Bytes v = Volume({Driver(kA, 5), Driver(kB, 3)});
  // ~0x17 is 0xE8: the 0xF8 of a valid file with bit 0x10 cleared too. The header checksum skips
  // this byte, so nothing is resealed.
  v[kFirst + 23] = static_cast<uint8_t>(~0x17);  // deleted, erase polarity 1
  fv::VolumeInfo info;
  fv::FvError e;
  ASSERT_TRUE(fv::ReadVolume(v.data(), v.size(), &info, &e)) << fv::FvErrorText(e);
  ASSERT_EQ(1u, info.files.size());
  EXPECT_TRUE(fv::SameGuid(kB, info.files[0].name));
}

// The fuzz target of the volume reader starts from whole volumes as the
// firmware build writes them: the shipped three-driver volume and one whose
// aligned files sit behind pad files, both larger than libFuzzer's default
// 4 KiB input (scripts/fuzz lets inputs grow to the largest seed).
TEST(FirmwareVolume, FuzzCorpusHoldsWholeVolumes) {
  const std::filesystem::path corpus = std::string(FW_SOURCE_DIR) + "/fuzz/corpus/fv_volume";
  size_t whole = 0, padded = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    std::ifstream in(entry.path(), std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fv::VolumeInfo info;
    fv::FvError e;
    // Seeds the reader refuses are passed over, so damaged or partial volumes in the corpus do not
    // fail the test.
    if (!fv::ReadVolume(b.data(), b.size(), &info, &e)) continue;
    size_t drivers = 0, pads = 0;
    for (const fv::FileInfo& f : info.files) {
      drivers += f.type == 0x07;  // EFI_FV_FILETYPE_DRIVER
      pads += f.type == 0xF0;     // EFI_FV_FILETYPE_FFS_PAD
    }
    if (drivers == 3 && b.size() > 4096) ++(pads != 0 ? padded : whole);
  }
  EXPECT_GE(whole, 1u) << "no seed is a whole three-driver volume";
  EXPECT_GE(padded, 1u) << "no seed is a whole volume with pad files";
}

}  // namespace
