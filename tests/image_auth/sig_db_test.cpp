#include "image_auth/sig_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "image_auth/image_hash.h"
#include "lib/base/mem.h"
#include "tests/image_auth/fake_crypto.h"
#include "tests/support/fixture.h"
#include "tests/support/pki.h"
#include "tests/support/sig_list_builder.h"
#include "tests/support/tools.h"

namespace {

using ::testing::IsEmpty;
using namespace sigdb;

class SigDbTest : public tb::BedTest {
 protected:
  SigDbTest() {
    gImageVerify.CryptoService = crypto.Interface();
    BeginVerifyCall(&call_, nullptr, 0);
    SetDigest(32, gEfiCertSha256Guid, 0xA0);
  }

  void SetDigest(UINTN length, const EFI_GUID& type, uint8_t seed) {
    call_.DigestLength = length;
    call_.DigestSignatureType = type;
    for (UINTN i = 0; i < 64; ++i) call_.Digest[i] = i < length ? static_cast<uint8_t>(seed + i) : 0;
  }
  Bytes Digest() const { return Bytes(call_.Digest, call_.Digest + call_.DigestLength); }
  void SetDb(const std::u16string& name, const Bytes& data) {
    bed.SetVariable(name, gEfiImageSecurityDatabaseGuid, data);
  }
  BOOLEAN Signed(const char16_t* name, UINT8 code) {
    static const UINT8 kSignedData[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    return IsSignedDataInDatabase(&call_, kSignedData, sizeof kSignedData, name, code);
  }
  BOOLEAN DigestIn(const char16_t* name) { return IsDigestInDatabase(&call_, name); }

  FakeCrypto crypto;
  IMAGE_VERIFY_CALL call_ = {};
};

TEST(EfiTimeToSeconds, ConvertsAndRefuses) {
  struct Case {
    uint16_t year;
    uint8_t month, day, hour, minute, second;
    EFI_STATUS status;
    uint64_t seconds;
  } cases[] = {
      {1970, 1, 1, 0, 0, 0, EFI_SUCCESS, 0},
      {2000, 3, 1, 0, 0, 0, EFI_SUCCESS, 951868800},
      {2000, 2, 30, 0, 0, 0, EFI_SUCCESS, 951868800},  // the day is not held to the month's length
      {2010, 1, 1, 0, 0, 0, EFI_SUCCESS, 1262304000},
      {2038, 1, 19, 3, 14, 8, EFI_SUCCESS, 2147483648ull},
      {1900 + 200, 3, 1, 0, 0, 0, EFI_SUCCESS, 4107542400ull},  // 2100 is not a leap year
      {2024, 12, 31, 23, 59, 60, EFI_SUCCESS, 1735689600},      // leap second accepted
      {1969, 12, 31, 23, 59, 59, EFI_INVALID_PARAMETER, 0},
      {2000, 0, 1, 0, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2000, 13, 1, 0, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2000, 1, 0, 0, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2000, 1, 32, 0, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2000, 1, 1, 24, 0, 0, EFI_INVALID_PARAMETER, 0},
      {2000, 1, 1, 0, 60, 0, EFI_INVALID_PARAMETER, 0},
      {2000, 1, 1, 0, 0, 61, EFI_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    EFI_TIME t{};
    t.Year = c.year;
    t.Month = c.month;
    t.Day = c.day;
    t.Hour = c.hour;
    t.Minute = c.minute;
    t.Second = c.second;
    t.Nanosecond = 999999999;  // ignored, as are the zone and daylight fields
    t.TimeZone = -60;
    UINT64 seconds = 12345;
    EXPECT_EQ(c.status, EfiTimeToSeconds(&t, &seconds)) << c.year << "-" << int(c.month) << "-" << int(c.day);
    EXPECT_EQ(c.seconds, seconds) << c.year << "-" << int(c.month) << "-" << int(c.day);
  }
}

TEST(IsDbxName, ComparesLikeAStringCompare) {
  EXPECT_EQ(0, IsDbxName(u"dbx"));
  EXPECT_EQ(0 - INTN('x'), IsDbxName(u"db"));
  EXPECT_EQ(INTN('t') - INTN('x'), IsDbxName(u"dbt"));
  EXPECT_EQ(INTN('x'), IsDbxName(u"dbxx"));
  EXPECT_EQ(INTN('D') - INTN('d'), IsDbxName(u"DBX"));
}

// What the walk hands out for a byte sequence: (offset, handled, entries) per list.
std::vector<std::tuple<UINTN, bool, UINTN>> Walk(const Bytes& data) {
  std::vector<std::tuple<UINTN, bool, UINTN>> out;
  SIGNATURE_LIST_VIEW v;
  UINTN off = 0;
  while (NextSignatureList(data.data(), data.size(), &off, &v)) out.emplace_back(v.Offset, v.Handle, v.EntryCount);
  return out;
}

Bytes RawList(uint32_t listSize, uint32_t headerSize, uint32_t sigSize, size_t bodyBytes) {
  Bytes b = Cat({GuidBytes(gEfiCertSha256Guid), Le32(listSize), Le32(headerSize), Le32(sigSize)});
  b.resize(b.size() + bodyBytes, 0);
  return b;
}

void WriteBytesOfGuid(Bytes& list, const EFI_GUID& type) {
  Bytes g = GuidBytes(type);
  std::copy(g.begin(), g.end(), list.begin());
}

TEST(SignatureListWalk, StepsOverBadListsAndStopsWhereTheDataEnds) {
  Bytes good = SignatureList(gEfiCertSha256Guid, {Bytes(32, 1), Bytes(32, 2)});  // 28 + 2 * 48
  using W = std::vector<std::tuple<UINTN, bool, UINTN>>;
  struct Case {
    const char* what;
    Bytes data;
    W lists;
  } cases[] = {
      {"two good lists", Cat({good, good}), {{0, true, 2}, {124, true, 2}}},
      {"a tail shorter than a header ends the walk", Cat({good, Bytes(27, 0xFF)}), {{0, true, 2}}},
      {"a list shorter than its header ends the walk", Cat({RawList(27, 0, 48, 0), good}), {}},
      {"a list longer than the data ends the walk", Cat({good, RawList(200, 0, 48, 100)}), {{0, true, 2}}},
      {"an entry size below 16 is stepped over", Cat({RawList(60, 0, 15, 32), good}), {{0, false, 0}, {60, true, 2}}},
      {"a header past the list is stepped over", Cat({RawList(60, 33, 16, 32), good}), {{0, false, 0}, {60, true, 2}}},
      // 28 + 0xFFFFFFF0 wraps in 32 bits to 12, which would pass as inside the list.
      {"a header size that wraps 32 bits",
       Cat({RawList(60, 0xFFFFFFF0u, 16, 32), good}),
       {{0, false, 0}, {60, true, 2}}},
      {"a partial entry is not counted", RawList(28 + 48 + 47, 0, 48, 95), {{0, true, 1}}},
      {"a list header of its own is skipped", RawList(28 + 8 + 48, 8, 48, 56), {{0, true, 1}}},
      {"nothing at all", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.lists, Walk(c.data)) << c.what;
}

TEST_F(SigDbTest, DigestFoundOnlyInAListOfItsTypeAndSize) {
  Bytes other = Digest();
  other[0] ^= 1;
  struct Case {
    const char* what;
    Bytes db;
    bool found;
  } cases[] = {
      {"second entry of a list", SignatureList(gEfiCertSha256Guid, {other, Digest()}), true},
      {"behind a list of another type",
       Cat({SignatureList(gEfiCertX509Guid, {Digest()}), SignatureList(gEfiCertSha256Guid, {Digest()})}), true},
      {"type of another algorithm", SignatureList(gEfiCertSha384Guid, {Digest()}), false},
      {"entry size other than digest + 16", SignatureList(gEfiCertSha256Guid, {Cat({Digest(), Bytes(4, 0)})}), false},
      {"only a different digest", SignatureList(gEfiCertSha256Guid, {other}), false},
      {"behind a list that ends the walk", Cat({RawList(10, 0, 48, 0), SignatureList(gEfiCertSha256Guid, {Digest()})}),
       false},
  };
  for (const Case& c : cases) {
    SetDb(u"db", c.db);
    EXPECT_EQ(c.found, DigestIn(u"db")) << c.what;
  }
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

TEST_F(SigDbTest, UnreadableDbxForbidsEverythingMissingDbxNothing) {
  EXPECT_FALSE(DigestIn(u"dbx"));
  EXPECT_FALSE(Signed(u"dbx", CRYPTO_REQ_MATCH_DBX));
  SetDb(u"dbx", {});
  EXPECT_FALSE(DigestIn(u"dbx"));  // present but empty

  bed.FailVariableRead(u"dbx", EFI_DEVICE_ERROR);
  EXPECT_TRUE(DigestIn(u"dbx"));
  EXPECT_TRUE(Signed(u"dbx", CRYPTO_REQ_MATCH_DBX));
  bed.FailVariableRead(u"db", EFI_DEVICE_ERROR);
  SetDb(u"db", SignatureList(gEfiCertSha256Guid, {Digest()}));
  EXPECT_FALSE(DigestIn(u"db"));
  EXPECT_FALSE(Signed(u"db", CRYPTO_REQ_MATCH_DB));
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

TEST_F(SigDbTest, DbCertificateMatchRecordsTheEntryDigestMatchDoesNot) {
  Bytes certA(300, 0xCA), certB(310, 0xCB);
  Bytes first = SignatureList(gEfiCertSha384Guid, {Bytes(48, 7)});
  Bytes db = Cat({first, SignatureList(gEfiCertX509Guid, {certA}), SignatureList(gEfiCertX509Guid, {certB})});
  crypto.Match(certB, CRYPTO_REQ_MATCH_DB);
  SetDb(u"db", db);
  EXPECT_TRUE(Signed(u"db", CRYPTO_REQ_MATCH_DB));
  EXPECT_EQ(first.size() + (28 + 316) + 28, call_.DbMatchOffset);
  EXPECT_EQ(16u + 310, call_.DbMatchSignatureSize);
  ASSERT_EQ(2u, crypto.calls.size());
  EXPECT_EQ(certA, crypto.calls[0].entry);
  EXPECT_EQ(CRYPTO_CLASS_MATCH, crypto.calls[0].cls);
  EXPECT_EQ(32u, crypto.calls[0].digestSize);

  call_.DbMatchOffset = call_.DbMatchSignatureSize = 0;
  SetDb(u"db", Cat({SignatureList(gEfiCertSha256Guid, {Digest()}), db}));
  EXPECT_TRUE(Signed(u"db", CRYPTO_REQ_MATCH_DB));
  EXPECT_EQ(0u, call_.DbMatchOffset);
  EXPECT_EQ(0u, call_.DbMatchSignatureSize);
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

TEST_F(SigDbTest, ShaOneDigestNeverMatchesAHashEntryCertificatesStillTried) {
  SetDigest(20, gEfiCertSha1Guid, 0x10);
  Bytes cert(100, 0xCC);
  SetDb(u"db", Cat({SignatureList(gEfiCertSha1Guid, {Digest()}), SignatureList(gEfiCertX509Guid, {cert})}));
  EXPECT_FALSE(Signed(u"db", CRYPTO_REQ_MATCH_DB));
  ASSERT_EQ(1u, crypto.calls.size());
  EXPECT_EQ(cert, crypto.calls[0].entry);
  crypto.Match(cert, CRYPTO_REQ_MATCH_DB);
  EXPECT_TRUE(Signed(u"db", CRYPTO_REQ_MATCH_DB));
}

TEST_F(SigDbTest, DbtMatchGivesTheSigningTime) {
  Bytes tsa(120, 0x75);
  crypto.Match(tsa, CRYPTO_REQ_MATCH_DBT, 0x1'8000'0000ull + 1262303999);  // all 64 bits count
  SetDb(u"dbt", SignatureList(gEfiCertX509Guid, {tsa}));
  EXPECT_TRUE(Signed(u"dbt", CRYPTO_REQ_MATCH_DBT));
  EXPECT_EQ(0x1'8000'0000ull + 1262303999, call_.TimeStampTime);
  call_.TimeStampTime = 77;
  SetDb(u"dbt", SignatureList(gEfiCertX509Guid, {Bytes(120, 0x76)}));
  EXPECT_FALSE(Signed(u"dbt", CRYPTO_REQ_MATCH_DBT));
  EXPECT_EQ(0u, call_.TimeStampTime);
}

// "dbt" names time-stamping authorities. The image's own digest listed there
// is no time stamp: it gives no signing time, so a timed revocation holds.
TEST_F(SigDbTest, ImageDigestInDbtIsNoTimeStamp) {
  Bytes entry = Cat({Bytes(32, 0x5A), EfiTime(2031, 1, 1)});
  crypto.Match(entry, CRYPTO_REQ_MATCH_DBX);
  SetDb(u"dbx", SignatureList(gEfiCertX509Sha256Guid, {entry}));
  SetDb(u"dbt", SignatureList(gEfiCertSha256Guid, {Digest()}));
  EXPECT_FALSE(Signed(u"dbt", CRYPTO_REQ_MATCH_DBT));
  EXPECT_TRUE(Signed(u"dbx", CRYPTO_REQ_MATCH_DBX));
}

// A certificate-hash entry of "dbx" revoking from `revoked` on; "dbt" vouches
// for a signing time when `signingTime` is set. The service is asked about
// the hash with its revocation time, which only the driver judges.
TEST_F(SigDbTest, RevocationTimeAgainstTheTimeStamp) {
  Bytes tbsHash(32, 0x5A), tsa(90, 0x75);
  struct Case {
    const char* what;
    Bytes revoked;
    std::optional<UINTN> signingTime;
    bool forbidden;
  } cases[] = {
      {"revocation time 0 revokes whatever the time stamp", EfiTime(1970, 1, 1), 1000, true},
      {"an invalid revocation time counts as 0", EfiTime(2010, 13, 1), 1000, true},
      {"signed before the revocation", EfiTime(2010, 1, 1), 1262303999, false},
      {"signed at the revocation", EfiTime(2010, 1, 1), 1262304000, true},
      {"signed after the revocation", EfiTime(2010, 1, 1), 1262304001, true},
      {"no time stamp that dbt accepts", EfiTime(2010, 1, 1), std::nullopt, true},
      {"signed in 2040, revoked from 2045", EfiTime(2045, 1, 1), 2208988800ull, false},
      {"signed in 2040, revoked from 2039", EfiTime(2039, 1, 1), 2208988800ull, true},
      {"a time stamp after 2106 does not wrap into the past", EfiTime(2010, 1, 1), (1ull << 32) + 1000, true},
  };
  for (const Case& c : cases) {
    FakeCrypto fresh;
    gImageVerify.CryptoService = fresh.Interface();
    fresh.Match(Cat({tbsHash, c.revoked}), CRYPTO_REQ_MATCH_DBX);
    if (c.signingTime) fresh.Match(tsa, CRYPTO_REQ_MATCH_DBT, *c.signingTime);
    SetDb(u"dbx", SignatureList(gEfiCertX509Sha256Guid, {Cat({tbsHash, c.revoked})}));
    SetDb(u"dbt", SignatureList(gEfiCertX509Guid, {tsa}));
    EXPECT_EQ(c.forbidden, Signed(u"dbx", CRYPTO_REQ_MATCH_DBX)) << c.what;
  }
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

TEST_F(SigDbTest, DbtReadOnceHoweverManyHashEntriesMatch) {
  Bytes a = Cat({Bytes(48, 1), EfiTime(2010, 1, 1)}), b = Cat({Bytes(48, 2), EfiTime(2011, 1, 1)});
  Bytes tsa(90, 0x75);
  crypto.Match(a, CRYPTO_REQ_MATCH_DBX);
  crypto.Match(b, CRYPTO_REQ_MATCH_DBX);
  crypto.Match(tsa, CRYPTO_REQ_MATCH_DBT, 1000);  // long before either revocation
  SetDb(u"dbx", Cat({SignatureList(gEfiCertX509Sha384Guid, {a, b}), SignatureList(gEfiCertX509Sha384Guid, {a})}));
  SetDb(u"dbt", SignatureList(gEfiCertX509Guid, {tsa}));
  uint64_t before = bed.VariableReads(u"dbt");
  EXPECT_FALSE(Signed(u"dbx", CRYPTO_REQ_MATCH_DBX));
  EXPECT_EQ(2u, bed.VariableReads(u"dbt") - before);  // one read: its size, then its data
}

// A certificate-hash entry is the hash its list's type names and a 16-byte
// revocation time, and goes to the service whole: 48, 64 or 80 bytes, by
// which the service tells the hash. An entry of any other size is never
// asked about: in "db" it only loses an allowance, in "dbx" the database
// does not parse and forbids everything.
TEST_F(SigDbTest, CertificateHashEntriesGoWithTheirTime) {
  struct Case {
    const char* what;
    EFI_GUID type;
    size_t entry;  // SignatureData bytes
    bool fits;
  } cases[] = {
      {"SHA-256 hash and its time", gEfiCertX509Sha256Guid, 32 + 16, true},
      {"SHA-384 hash and its time", gEfiCertX509Sha384Guid, 48 + 16, true},
      {"SHA-512 hash and its time", gEfiCertX509Sha512Guid, 64 + 16, true},
      {"SHA-256 hash and half an EFI_TIME", gEfiCertX509Sha256Guid, 32 + 8, false},
      {"SHA-256 hash alone", gEfiCertX509Sha256Guid, 32, false},
      {"SHA-384 hash alone, as long as a SHA-256 hash and its time", gEfiCertX509Sha384Guid, 48, false},
      {"SHA-512 hash alone", gEfiCertX509Sha512Guid, 64, false},
      {"SHA-256 hash, its time and one byte more", gEfiCertX509Sha256Guid, 32 + 17, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes entry(c.entry, 0x5A);
    if (c.entry >= 16) {
      Bytes t = EfiTime(2030, 1, 1);
      std::copy(t.begin(), t.end(), entry.end() - 16);
    }
    FakeCrypto fresh;
    gImageVerify.CryptoService = fresh.Interface();
    fresh.Match(entry, CRYPTO_REQ_MATCH_DBX);
    fresh.Match(entry, CRYPTO_REQ_MATCH_DB);
    SetDb(u"dbx", SignatureList(c.type, {entry}));
    EXPECT_TRUE(Signed(u"dbx", CRYPTO_REQ_MATCH_DBX)) << "a fitting entry matches, a misfit forbids everything";
    SetDb(u"db", SignatureList(c.type, {entry}));
    EXPECT_EQ(c.fits, Signed(u"db", CRYPTO_REQ_MATCH_DB));
    ASSERT_EQ(c.fits ? 2u : 0u, fresh.calls.size());
    for (const FakeCrypto::Call& call : fresh.calls) EXPECT_EQ(entry, call.entry);
  }
}

// The service tells a certificate hash from a certificate by its size alone:
// an X.509 entry of a hash's size (48, 64 or 80 bytes) is no certificate, and
// is never asked about, lest a hash in an X.509 list allow an image.
TEST_F(SigDbTest, X509EntriesOfAHashSizeAreNeverAsked) {
  for (size_t size : {48u, 64u, 80u}) {
    SCOPED_TRACE(size);
    Bytes entry(size, 0x5A);
    FakeCrypto fresh;
    gImageVerify.CryptoService = fresh.Interface();
    fresh.Match(entry, CRYPTO_REQ_MATCH_DB);
    fresh.Match(entry, CRYPTO_REQ_MATCH_DBX);
    SetDb(u"db", SignatureList(gEfiCertX509Guid, {entry}));
    EXPECT_FALSE(Signed(u"db", CRYPTO_REQ_MATCH_DB));
    SetDb(u"dbx", SignatureList(gEfiCertX509Guid, {entry}));
    EXPECT_FALSE(Signed(u"dbx", CRYPTO_REQ_MATCH_DBX));
    EXPECT_THAT(fresh.calls, IsEmpty());
  }
  // One byte either side is asked about, as any certificate is.
  for (size_t size : {47u, 49u, 81u}) {
    FakeCrypto fresh;
    gImageVerify.CryptoService = fresh.Interface();
    SetDb(u"db", SignatureList(gEfiCertX509Guid, {Bytes(size, 0x5A)}));
    EXPECT_FALSE(Signed(u"db", CRYPTO_REQ_MATCH_DB));
    EXPECT_EQ(1u, fresh.calls.size()) << size;
  }
}

// A "dbx" whose lists do not parse to its end would hide every revocation
// behind the fault: it forbids every digest and every signature, as a "dbx"
// that cannot be read does, without asking the service. The same bytes in
// "db" only lose what lies behind the fault.
TEST_F(SigDbTest, MalformedDbxForbidsEverything) {
  Bytes own = SignatureList(gEfiCertSha256Guid, {Digest()});
  Bytes certList = SignatureList(gEfiCertX509Guid, {Bytes(100, 0xCC)});
  auto withEntrySize = [](const EFI_GUID& type, uint32_t size) {
    return SignatureList(type, {Bytes(size - 16, 0x11)});
  };
  Bytes partialEntry = SignatureList(gEfiCertSha1Guid, {Bytes(20, 1)});
  partialEntry.resize(partialEntry.size() + 10, 0);  // part of an entry behind the last
  WriteLe32(partialEntry.data() + 16, static_cast<uint32_t>(partialEntry.size()));
  Bytes x509Empty = RawList(28 + 16, 0, 16, 16);  // X.509 entries of an owner and no certificate
  WriteBytesOfGuid(x509Empty, gEfiCertX509Guid);
  struct Case {
    const char* what;
    Bytes dbx;
    bool malformed;
  } cases[] = {
      {"a list below 28 bytes", Cat({RawList(27, 0, 48, 0), own, certList}), true},
      {"a list shorter than its own header", Cat({RawList(60, 33, 48, 32), own, certList}), true},
      {"a list past the data", Cat({own, certList, RawList(200, 0, 48, 100)}), true},
      {"a tail shorter than a list header", Cat({own, certList, Bytes(27, 0)}), true},
      {"SHA-256 entries of 49 bytes", Cat({withEntrySize(gEfiCertSha256Guid, 49), own, certList}), true},
      {"SHA-1 entries of 48 bytes", Cat({withEntrySize(gEfiCertSha1Guid, 48), own, certList}), true},
      {"SHA-512 entries of 64 bytes", Cat({withEntrySize(gEfiCertSha512Guid, 64), own, certList}), true},
      {"X.509 entries of 16 bytes", Cat({x509Empty, own, certList}), true},
      {"part of an entry", Cat({partialEntry, own, certList}), true},
      {"an entry size of 0", Cat({RawList(28, 0, 0, 0), own, certList}), true},
      {"a list of an unknown type with odd entries",
       Cat({SignatureList(EFI_GUID{0x1, 0x2, 0x3, {4}}, {Bytes(5, 9)}), own, certList}), false},
      {"well-formed", Cat({own, certList}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCrypto fresh;
    gImageVerify.CryptoService = fresh.Interface();
    SetDb(u"dbx", c.dbx);
    EXPECT_TRUE(DigestIn(u"dbx")) << "the own digest is listed, or the dbx does not parse";
    // Another image: its digest is not listed, and the certificate does not match.
    SetDigest(32, gEfiCertSha256Guid, 0x33);
    SetDb(u"dbx", Cat({c.dbx, SignatureList(gEfiCertSha384Guid, {Bytes(48, 3)})}));
    EXPECT_EQ(c.malformed, DigestIn(u"dbx"));
    EXPECT_EQ(c.malformed, Signed(u"dbx", CRYPTO_REQ_MATCH_DBX));
    if (c.malformed) EXPECT_THAT(fresh.calls, IsEmpty());
    EXPECT_EQ(c.malformed ? 0xFu : 0x6u, DigestListsInDatabase(u"dbx"));
    SetDigest(32, gEfiCertSha256Guid, 0xA0);
  }
  // In "db" the walk's own rules stay: a list below 28 bytes ends it, so the
  // digest behind it allows nothing; a mis-sized list is never compared.
  SetDb(u"db", cases[0].dbx);
  EXPECT_FALSE(DigestIn(u"db"));
  SetDb(u"db", cases[4].dbx);
  EXPECT_TRUE(DigestIn(u"db"));
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

// EFI_OUT_OF_RESOURCES and EFI_DEVICE_ERROR leave a "dbx" entry undecided,
// and an undecided revocation holds; every other error is the service's
// "no". In "db" and "dbt" a failure only means no match.
TEST_F(SigDbTest, DbxRequestThatFailsRevokes) {
  Bytes cert(100, 0xCC), hash = Cat({Bytes(32, 0x5A), EfiTime(2030, 1, 1)});
  for (EFI_STATUS failure : {EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES}) {
    FakeCrypto fresh;
    gImageVerify.CryptoService = fresh.Interface();
    fresh.Fail(cert, CRYPTO_REQ_MATCH_DBX, failure);
    fresh.Fail(hash, CRYPTO_REQ_MATCH_DBX, failure);
    fresh.Fail(cert, CRYPTO_REQ_MATCH_DB, failure);
    fresh.Fail(cert, CRYPTO_REQ_MATCH_DBT, failure);
    SetDb(u"dbx", SignatureList(gEfiCertX509Guid, {cert}));
    EXPECT_TRUE(Signed(u"dbx", CRYPTO_REQ_MATCH_DBX));
    SetDb(u"dbx", SignatureList(gEfiCertX509Sha256Guid, {hash}));
    EXPECT_TRUE(Signed(u"dbx", CRYPTO_REQ_MATCH_DBX));
    SetDb(u"db", SignatureList(gEfiCertX509Guid, {cert}));
    EXPECT_FALSE(Signed(u"db", CRYPTO_REQ_MATCH_DB));
    SetDb(u"dbt", SignatureList(gEfiCertX509Guid, {cert}));
    EXPECT_FALSE(Signed(u"dbt", CRYPTO_REQ_MATCH_DBT));
  }
  // A "no", in whatever words a service says it, matches nothing.
  for (EFI_STATUS no : {EFI_SECURITY_VIOLATION, EFI_NOT_FOUND, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED,
                        EFI_ACCESS_DENIED, EFI_ABORTED}) {
    FakeCrypto fresh;
    gImageVerify.CryptoService = fresh.Interface();
    fresh.Fail(cert, CRYPTO_REQ_MATCH_DBX, no);
    fresh.Fail(hash, CRYPTO_REQ_MATCH_DBX, no);
    SetDb(u"dbx", Cat({SignatureList(gEfiCertX509Guid, {cert}), SignatureList(gEfiCertX509Sha256Guid, {hash})}));
    EXPECT_FALSE(Signed(u"dbx", CRYPTO_REQ_MATCH_DBX)) << no;
    EXPECT_EQ(2u, fresh.calls.size());
  }
}

// Which digest types a database lists decides which digests are made: a
// list counts by its type alone, other lists and unreadable ones add nothing,
// and a "dbx" that cannot be read may list anything.
TEST_F(SigDbTest, DigestListsInDatabase) {
  constexpr UINT32 kSha1 = 1, kSha256 = 2, kSha384 = 4, kSha512 = 8;
  EXPECT_EQ(0u, DigestListsInDatabase(u"dbx"));
  Bytes shortHeader = SignatureList(gEfiCertSha512Guid, {Bytes(64, 3)});
  WriteLe32(shortHeader.data() + 20, 0x1000);  // header past the list's end: stepped over unread
  SetDb(u"dbx", Cat({SignatureList(gEfiCertSha256Guid, {Bytes(32, 1)}), SignatureList(gEfiCertX509Guid, {Bytes(40, 9)}),
                     SignatureList(gEfiCertSha1Guid, {Bytes(20, 2)})}));
  EXPECT_EQ(kSha1 | kSha256, DigestListsInDatabase(u"dbx"));
  SetDb(u"db",
        Cat({SignatureList(gEfiCertSha384Guid, {Bytes(48, 1)}), SignatureList(gEfiCertSha512Guid, {Bytes(64, 1)}),
             shortHeader, SignatureList(gEfiCertX509Sha256Guid, {Bytes(48, 5)})}));
  EXPECT_EQ(kSha384 | kSha512, DigestListsInDatabase(u"db"));
  SetDb(u"dbx", Cat({SignatureList(gEfiCertSha256Guid, {Bytes(32, 1)}), shortHeader}));
  EXPECT_EQ(kSha1 | kSha256 | kSha384 | kSha512, DigestListsInDatabase(u"dbx"))
      << "a dbx that does not parse may hold anything";
  bed.FailVariableRead(u"dbx", EFI_DEVICE_ERROR);
  EXPECT_EQ(kSha1 | kSha256 | kSha384 | kSha512, DigestListsInDatabase(u"dbx"))
      << "an unreadable dbx may hold anything";
  bed.FailVariableRead(u"db", EFI_DEVICE_ERROR);
  EXPECT_EQ(0u, DigestListsInDatabase(u"db")) << "an unreadable db allows nothing";
  EXPECT_THAT(bed.Pool().Live(), IsEmpty());
}

// efitools write the lists a platform owner enrols; the look-ups must read
// them as the owner meant.
TEST_F(SigDbTest, ListsWrittenByEfitools) {
  SKIP_UNLESS_INSTALLED("openssl", "cert-to-efi-sig-list", "cert-to-efi-hash-list", "hash-to-efi-sig-list");
  pki::Workshop w;
  ASSERT_TRUE(w.MakeChain()) << w.Log();
  Bytes der = w.Der("int");
  ASSERT_FALSE(der.empty());
  const char* owner = "11111111-2222-3333-4444-555555555555";
  ASSERT_TRUE(w.Run(std::string("cert-to-efi-sig-list -g ") + owner + " int.pem x509.esl")) << w.Log();
  Bytes x509 = pki::ReadFile(w.Path("x509.esl"));
  EXPECT_EQ(SignatureList(gEfiCertX509Guid, {der}), x509);

  crypto.Match(der, CRYPTO_REQ_MATCH_DB);
  SetDb(u"db", Cat({x509, x509}));
  EXPECT_TRUE(Signed(u"db", CRYPTO_REQ_MATCH_DB));
  EXPECT_EQ(28u, call_.DbMatchOffset);

  // The certificate hash with its revocation time: the entry holds the hash,
  // then the EFI_TIME that efitools wrote.
  ASSERT_TRUE(
      w.Run(std::string("cert-to-efi-hash-list -g ") + owner + " -s 256 -t '2010-01-01 00:00:00' int.pem hash.esl"))
      << w.Log();
  Bytes hashList = pki::ReadFile(w.Path("hash.esl"));
  ASSERT_EQ(28u + 16 + 48, hashList.size());
  EXPECT_EQ(GuidBytes(gEfiCertX509Sha256Guid), Bytes(hashList.begin(), hashList.begin() + 16));
  Bytes entry(hashList.begin() + 44, hashList.end());
  EXPECT_EQ(EfiTime(2010, 1, 1), Bytes(entry.begin() + 32, entry.end()));
  Bytes tsa(90, 0x75);
  crypto.Match(entry, CRYPTO_REQ_MATCH_DBX);
  crypto.Match(tsa, CRYPTO_REQ_MATCH_DBT, 1262303999);
  SetDb(u"dbx", hashList);
  SetDb(u"dbt", SignatureList(gEfiCertX509Guid, {tsa}));
  EXPECT_FALSE(Signed(u"dbx", CRYPTO_REQ_MATCH_DBX));  // time-stamped a second before the revocation

  // An image digest list: the file's SHA-256 Authenticode digest under the tool's own owner.
  ASSERT_TRUE(w.Run("head -c 4096 /dev/zero > blob.bin && hash-to-efi-sig-list blob.bin digest.esl")) << w.Log();
  Bytes digestList = pki::ReadFile(w.Path("digest.esl"));
  ASSERT_EQ(28u + 48, digestList.size());
  EXPECT_EQ(GuidBytes(gEfiCertSha256Guid), Bytes(digestList.begin(), digestList.begin() + 16));
  __builtin_memcpy(call_.Digest, &digestList[44], 32);
  SetDb(u"db", digestList);
  EXPECT_TRUE(DigestIn(u"db"));
}

}  // namespace
