// Counting and finding accesses: the counts by kind and flag, the search by
// id through attached access files (also files that name each other), the
// latest access, the current user's access and the accesses one collection
// lacks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "access/wqaccfile.h"
#include "access/wqaccstatus.h"
#include "access/wqaccwalk.h"
#include "access/wqctl.h"
#include "access/wqunwrap.h"
#include "access/wqwrap.h"
#include "foundation/wqcom.h"
#include "foundation/wqproc.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"

namespace access_queries_test {

namespace {

// These values serve both as the kind of a single access and, joined with |, as a kind mask such
// as kPwd | kCert | kInd.
constexpr uint32_t kPwd = WQACC_TYPE_PASSWORD;
constexpr uint32_t kCert = WQACC_TYPE_CERTIFICATE;
constexpr uint32_t kInd = WQACC_TYPE_INDIRECT;

// Filled by position in the tables below, so the order of the fields matters; label and modified
// may be left off.
struct Access {
  uint32_t type;
  uint32_t flags;
  uint8_t id;  // first byte of the id
  std::wstring label = L"label";
  // Accesses that leave this out share time 0. The merged count in CountsByKindAndDescriptions
  // relies on it: both copies of password 1 have equal times and therefore count as one.
  WQFileTime modified = 0;
};

// Builds a wrapping of the wanted kind, fills it through that kind's own record interface and adds
// it to the collection. A kind other than password or certificate takes the indirect branch.
// Failures are reported with EXPECT because gtest's ASSERT macros need a function that returns
// void.
WQComPtr<iCtlWrapping> Make(iCtlWrappings* wrappings, const Access& a) {
  WQComPtr<iCtlWrapping> wrapping;
  EXPECT_EQ(wrappings->CreateWrapping(a.type, wrapping.Put()), S_OK);
  // The second byte is fixed and the rest are zero, so a test that searches by id has to build the
  // same {n, 0x5A} pattern.
  uint8_t id[16] = {a.id, 0x5A};
  WQBstr label = WQBSTR_Alloc(a.label.c_str());
  // Starts as a failure, so the shared check after the branches passes only if SetFromRecord
  // returned S_OK.
  HRESULT hr = E_FAIL;
  if (a.type == kPwd) {
    // The empty braces zero the fields that are not set below.
    WQPwdAccessRecord r{};
    r.label = label;
    memcpy(r.id, id, 16);
    r.flags = a.flags;
    r.creationTime = a.modified;
    r.modificationTime = a.modified;
    WQComPtr<iCtlWrappingPwd> pwd;
    EXPECT_EQ(wrapping->QueryInterface(IID_iCtlWrappingPwd, pwd.PutVoid()), S_OK);
    hr = pwd->SetFromRecord(&r);
  } else if (a.type == kCert) {
    WQRsaAccessRecord r{};
    r.label = label;
    memcpy(r.id, id, 16);
    r.flags = a.flags;
    r.creationTime = a.modified;
    r.modificationTime = a.modified;
    WQComPtr<iCtlWrappingRSA> rsa;
    EXPECT_EQ(wrapping->QueryInterface(IID_iCtlWrappingRSA, rsa.PutVoid()), S_OK);
    hr = rsa->SetFromRecord(&r);
  } else {
    WQIndAccessRecord r{};
    r.label = label;
    memcpy(r.id, id, 16);
    r.flags = a.flags;
    r.creationTime = a.modified;
    r.modificationTime = a.modified;
    // Filler values: the tests hand over the file object itself through Attach instead of having
    // it opened by this name and key.
    r.accessFileName = WQBSTR_Alloc(L"x.yaf");
    r.accessFileKey = WQBSTR_AllocBytes("k", 1);
    WQComPtr<iCtlWrappingInd> ind;
    EXPECT_EQ(wrapping->QueryInterface(IID_iCtlWrappingInd, ind.PutVoid()), S_OK);
    hr = ind->SetFromRecord(&r);
    WQBSTR_Free(r.accessFileName);
    WQBSTR_Free(r.accessFileKey);
  }
  // One string serves whichever branch ran, so it is freed once here, after SetFromRecord has read
  // the record.
  WQBSTR_Free(label);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(wrappings->Add(wrapping.Get()), S_OK);
  return wrapping;
}

WQComPtr<iCtlWrappings> Collection(const std::vector<Access>& accesses) {
  WQComPtr<iCtlWrappings> wrappings;
  EXPECT_EQ(WQACC_CreateWrappings(wrappings.Put()), S_OK);
  for (const Access& a : accesses) {
    Make(wrappings.Get(), a);
  }
  return wrappings;
}

// The file is initialised before it receives its collection. The temporary collection lives until
// the end of the SetWrappings statement.
WQComPtr<iAccessFile> FileWith(const std::vector<Access>& accesses) {
  WQComPtr<iAccessFile> file;
  EXPECT_EQ(WQACC_CreateAccessFile(file.Put()), S_OK);
  EXPECT_EQ(file->InitNew(nullptr), S_OK);
  EXPECT_EQ(file->SetWrappings(Collection(accesses).Get()), S_OK);
  return file;
}

// Passing a null file removes the attachment, which the test with files naming each other uses to
// break its cycle. A failed ASSERT here leaves this helper but not the calling test.
void Attach(iCtlWrapping* wrapping, iAccessFile* file) {
  WQComPtr<iCtlObject> object;
  ASSERT_EQ(wrapping->QueryInterface(IID_iCtlObject, object.PutVoid()), S_OK);
  object->SetAttached(WQACC_ATTACHED_ACCESS_FILE, file);
}

// An indirect access in the collection with the file attached.
WQComPtr<iCtlWrapping> Indirect(iCtlWrappings* wrappings, uint8_t id, iAccessFile* file, uint32_t flags = 0) {
  WQComPtr<iCtlWrapping> w = Make(wrappings, {kInd, flags, id});
  Attach(w.Get(), file);
  return w;
}

// The tests add accesses to the returned collection and expect searches through the file to find
// them, so it has to be the file's own collection and not a snapshot.
WQComPtr<iCtlWrappings> WrappingsOf(iAccessFile* file) {
  WQComPtr<iCtlWrappings> w;
  EXPECT_EQ(file->GetWrappings(w.Put()), S_OK);
  return w;
}

uint8_t FirstIdByte(iCtlWrapping* w) {
  uint8_t id[16] = {};
  EXPECT_EQ(w->GetId(id), S_OK);
  return id[0];
}

TEST(AccessQueries, CountsByKindAndDescriptions) {
  // Access 4 carries 0x10 and drops out of the counts below, including its administrator flag.
  WQComPtr<iCtlWrappings> w = Collection({{kPwd, WQACC_FLAG_ADMIN, 1},
                                          {kPwd, WQACC_FLAG_MANDATORY, 2},
                                          {kCert, WQACC_FLAG_RECOVERY | WQACC_FLAG_MANDATORY, 3},
                                          {kCert, WQACC_FLAG_10 | WQACC_FLAG_ADMIN, 4},
                                          {kPwd, WQACC_FLAG_08, 5}});
  // Password 1 appears again inside the file, with the same id, times and flags, to tell plain
  // counting from merged counting. The file's local pointer is a temporary; the attachment keeps
  // the file alive.
  Indirect(w.Get(), 9, FileWith({{kPwd, WQACC_FLAG_ADMIN, 1}, {kCert, WQACC_FLAG_08, 6}}).Get());

  // Starting at 99 exposes an output that was not written, which a start value of 0 could hide.
  uint32_t pwd = 99, cert = 99, ind = 99, admin = 99, recovery = 99, mandatory = 99;
  // Counts this collection alone, without entering the attached file: passwords 1, 2 and 5,
  // certificate 3, indirect 9, administrator 1, recovery 3, and mandatory 2 and 3.
  ASSERT_EQ(WQACC_CountAccessesByKind(w.Get(), &pwd, &cert, &ind, &admin, &recovery, &mandatory), S_OK);
  EXPECT_EQ((std::vector<uint32_t>{pwd, cert, ind, admin, recovery, mandatory}),
            (std::vector<uint32_t>{3, 1, 1, 1, 1, 2}));

  struct Case {
    uint32_t leaveOut;
    std::vector<uint32_t> expected;  // counted, admins, recoveries, mandatories
  };
  // This count enters the file and does not merge: 1, 2, 3, 5, the inner 1 and 6 make 6, with two
  // administrators. Leaving out mandatory accesses removes 2 and 3, giving 4 and no recovery, yet
  // the mandatory total still reports 2.
  for (const Case& c : {Case{0, {6, 2, 1, 2}}, Case{1, {4, 2, 0, 2}}}) {
    uint32_t counted = 99, admins = 99, recoveries = 99, mandatories = 99;
    ASSERT_EQ(WQACC_CountAccessDescriptions(w.Get(), c.leaveOut, &counted, &admins, &recoveries, &mandatories),
              S_OK);
    EXPECT_EQ((std::vector<uint32_t>{counted, admins, recoveries, mandatories}), c.expected) << c.leaveOut;
  }
  // Merged: id 1 appears once; 0x04, 0x08 and 0x10 leave out 2, 3, 4, 5, 6.
  EXPECT_EQ(WQACC_CheckExactAccessCount(w.Get(), 1), S_OK);
  // Without merging, the two copies of password 1 would give 2, so this mismatch proves that they
  // were joined.
  EXPECT_EQ(WQACC_CheckExactAccessCount(w.Get(), 2), E_WQ_WQKI_ACCESS_COUNT_MISMATCH);
  // An expected count of 0 is rejected as an argument, not reported as a mismatch.
  EXPECT_EQ(WQACC_CheckExactAccessCount(w.Get(), 0), E_INVALIDARG);
  EXPECT_EQ(WQACC_CheckExactAccessCount(nullptr, 1), E_INVALIDARG);
}

TEST(AccessQueries, CountsTakeTheMarksOfTheIndirectAccessesOnTheWay) {
  // Through a mandatory indirect access the file's accesses are mandatory;
  // through one with 0x80 they lose the administrator flag.
  WQComPtr<iCtlWrappings> w = Collection({{kPwd, 0, 1}});
  // Neither 2 nor 3 is mandatory in its own flags; they become so through indirect access 8.
  Indirect(w.Get(), 8, FileWith({{kPwd, 0, 2}, {kCert, WQACC_FLAG_ADMIN, 3}}).Get(), WQACC_FLAG_MANDATORY);
  Indirect(w.Get(), 9, FileWith({{kCert, WQACC_FLAG_ADMIN, 4}}).Get(), WQACC_FLAG_NO_ADMIN_INSIDE);

  EXPECT_EQ(WQACC_CheckExactAccessCount(w.Get(), 2), S_OK);  // 1 and 4
  // 4 would be the result if the mandatory mark of access 8 were not passed on to 2 and 3.
  EXPECT_EQ(WQACC_CheckExactAccessCount(w.Get(), 4), E_WQ_WQKI_ACCESS_COUNT_MISMATCH);
  struct Case {
    uint32_t leaveOut;
    std::vector<uint32_t> expected;  // counted, admins, recoveries, mandatories
  };
  // With everything counted, 3 is the one administrator, because 4 lost that flag on the way.
  // Leaving out mandatory accesses keeps 1 and 4, so no administrator remains, while 2 and 3 still
  // make the mandatory total 2.
  for (const Case& c : {Case{0, {4, 1, 0, 2}}, Case{1, {2, 0, 0, 2}}}) {
    uint32_t counted = 99, admins = 99, recoveries = 99, mandatories = 99;
    ASSERT_EQ(WQACC_CountAccessDescriptions(w.Get(), c.leaveOut, &counted, &admins, &recoveries, &mandatories),
              S_OK);
    EXPECT_EQ((std::vector<uint32_t>{counted, admins, recoveries, mandatories}), c.expected) << c.leaveOut;
  }
  // No usable access is privileged: 3 is mandatory, 4 lost its flag.
  EXPECT_EQ(WQACC_CheckRequiredAccessCount(w.Get(), 0), E_WQ_WQKI_ADMIN_ACCESS_REQUIRED);
}

// The path is top to first to second and back to first. A search that did not remember the files
// it entered would not end for an absent id.
TEST(AccessQueries, FindByIdThroughAccessFilesNamingEachOther) {
  WQComPtr<iAccessFile> first = FileWith({{kPwd, 0, 1}});
  WQComPtr<iAccessFile> second = FileWith({{kCert, 0, 2}});
  WQComPtr<iCtlWrapping> toSecond = Indirect(WrappingsOf(first.Get()).Get(), 20, second.Get());
  WQComPtr<iCtlWrapping> toFirst = Indirect(WrappingsOf(second.Get()).Get(), 10, first.Get());
  WQComPtr<iCtlWrappings> top = Collection({{kPwd, 0, 3}});
  Indirect(top.Get(), 10, first.Get());

  // 3 is in the top collection, 1 in the first file and 2 in the second. 20 is itself an indirect
  // access, so the search must match those too and not merely pass through them.
  for (uint8_t wanted : {3, 1, 2, 20}) {
    const uint8_t id[16] = {wanted, 0x5A};
    WQComPtr<iCtlWrapping> found;
    // The cast prints the id as a number; a uint8_t would be streamed as a character.
    ASSERT_EQ(WQACC_FindAccessInTree(top.Get(), id, found.Put()), S_OK) << int(wanted);
    EXPECT_EQ(FirstIdByte(found.Get()), wanted);
  }
  const uint8_t absent[16] = {77, 0x5A};
  WQComPtr<iCtlWrapping> none;
  EXPECT_EQ(WQACC_FindAccessInTree(top.Get(), absent, none.Put()), E_NOTFOUND);
  EXPECT_FALSE(none);
  // The caller's list keeps the files entered; one already listed is not
  // entered again.
  WQAccessFileVisit* visited = nullptr;
  uint8_t firstId[16];
  ASSERT_EQ(first->GetId(firstId), S_OK);
  // Files are recorded by their id. With the first file already listed, access 1 cannot be
  // reached, although the plain search above finds it.
  ASSERT_EQ(WQACC_VisitListAdd(&visited, firstId), S_OK);
  const uint8_t inFirst[16] = {1, 0x5A};
  EXPECT_EQ(WQACC_FindAccessDeep(top.Get(), inFirst, none.Put(), &visited), E_NOTFOUND);
  // The list belongs to the caller, so it is freed here even though the search failed.
  WQACC_FreeVisitList(visited);
  // The files hold each other; untie them.
  Attach(toSecond.Get(), nullptr);
  Attach(toFirst.Get(), nullptr);
}

TEST(AccessQueries, LatestAccess) {
  constexpr uint32_t kReplaced = WQACC_FLAG_REPLACED;
  struct Case {
    const char* what;
    std::vector<Access> accesses;
    uint32_t kindMask;
    uint32_t leaveOut;
    // Zero can mean "none" because the ids in the table start at 1.
    int expected;  // first id byte, 0 for none
  };
  // A replaced access loses to an unreplaced one whatever the times and order: 900 replaced
  // against 100 unreplaced yields the latter. Time decides between equals, and a tie keeps the
  // earlier entry.
  const Case cases[] = {
      {"later wins", {{kPwd, 0, 1, L"a", 100}, {kPwd, 0, 2, L"b", 200}, {kPwd, 0, 3, L"c", 150}}, kPwd, 0, 2},
      {"tie keeps the first", {{kPwd, 0, 1, L"a", 100}, {kPwd, 0, 2, L"b", 100}}, kPwd, 0, 1},
      {"unreplaced beats a newer replaced", {{kPwd, 0, 1, L"a", 100}, {kPwd, kReplaced, 2, L"b", 900}}, kPwd, 0, 1},
      {"replaced first, unreplaced later", {{kPwd, kReplaced, 1, L"a", 900}, {kPwd, 0, 2, L"b", 100}}, kPwd, 0, 2},
      {"kind mask", {{kPwd, 0, 1, L"a", 900}, {kCert, 0, 2, L"b", 100}}, kCert, 0, 2},
      {"0x10 never", {{kPwd, WQACC_FLAG_10, 1, L"a", 900}}, kPwd | kCert, 0, 0},
      {"mandatory left out", {{kPwd, WQACC_FLAG_MANDATORY, 1, L"a", 900}, {kPwd, 0, 2, L"b", 1}}, kPwd, 1, 2},
      {"mandatory kept", {{kPwd, WQACC_FLAG_MANDATORY, 1, L"a", 900}, {kPwd, 0, 2, L"b", 1}}, kPwd, 0, 1},
  };
  for (const Case& c : cases) {
    WQComPtr<iCtlWrapping> found;
    // The temporary collection is released at the end of this statement, so found must hold its
    // own reference for the id check below.
    const HRESULT hr = WQACC_FindLatestAccess(Collection(c.accesses).Get(), c.kindMask, c.leaveOut, found.Put());
    if (c.expected == 0) {
      EXPECT_EQ(hr, E_NOTFOUND) << c.what;
    } else {
      ASSERT_EQ(hr, S_OK) << c.what;
      EXPECT_EQ(FirstIdByte(found.Get()), c.expected) << c.what;
    }
  }
}

TEST(AccessQueries, CurrentUsersAccess) {
  WQBstr name = nullptr;
  // The labels are built from the real account name, so the test works under whichever user runs
  // it.
  ASSERT_EQ(WQSYS_GetUserName(&name), S_OK);
  std::wstring user(name);
  WQBSTR_Free(name);
  std::wstring upper = user;
  for (wchar_t& ch : upper) {
    ch = static_cast<wchar_t>(towupper(ch));
  }
  struct Case {
    const char* what;
    std::vector<Access> accesses;
    uint32_t kindMask, leaveOut, passwordOnly;
    int expected;
  };
  // In the first case 2 wins over the exact match 3, since case is ignored and the first match is
  // taken. With passwordOnly set, a certificate anywhere in the collection, even under another
  // label, suppresses the matching password, unless that certificate is mandatory.
  const Case cases[] = {
      {"any case", {{kPwd, 0, 1, L"someone"}, {kPwd, 0, 2, upper}, {kPwd, 0, 3, user}}, kPwd, 0, 0, 2},
      {"kind mask", {{kPwd, 0, 1, user}, {kCert, 0, 2, user}}, kCert, 0, 0, 2},
      {"0x10 skipped", {{kPwd, WQACC_FLAG_10, 1, user}, {kPwd, 0, 2, user}}, kPwd, 0, 0, 2},
      {"mandatory left out", {{kPwd, WQACC_FLAG_MANDATORY, 1, user}}, kPwd, 1, 0, 0},
      {"password only with a certificate", {{kPwd, 0, 1, user}, {kCert, 0, 2, L"x"}}, kPwd, 0, 1, 0},
      {"password only, mandatory certificate ignored",
       {{kPwd, 0, 1, user}, {kCert, WQACC_FLAG_MANDATORY, 2, L"x"}}, kPwd, 0, 1, 1},
      {"nobody", {{kPwd, 0, 1, L"someone"}}, kPwd, 0, 0, 0},
  };
  for (const Case& c : cases) {
    WQComPtr<iCtlWrapping> found;
    const HRESULT hr = WQACC_FindAccessForCurrentUser(Collection(c.accesses).Get(), c.kindMask, c.leaveOut,
                                                      c.passwordOnly, found.Put());
    if (c.expected == 0) {
      EXPECT_EQ(hr, E_NOTFOUND) << c.what;
    } else {
      ASSERT_EQ(hr, S_OK) << c.what;
      EXPECT_EQ(FirstIdByte(found.Get()), c.expected) << c.what;
    }
  }
}

TEST(AccessQueries, MissingAccesses) {
  WQComPtr<iCtlWrappings> a = Collection({{kPwd, 0, 1}, {kCert, 0, 2}, {kInd, 0, 3}, {kPwd, 0, 4}});
  // Access 5 exists only here and must not be reported: the comparison runs one way, from the
  // first collection to the second.
  WQComPtr<iCtlWrappings> b = Collection({{kCert, 0, 2}, {kPwd, 0, 5}});
  iCtlWrapping** missing = nullptr;
  uint32_t count = 0;
  ASSERT_EQ(WQACC_ListMissingAccesses(a.Get(), b.Get(), &missing, &count), S_OK);
  std::vector<int> ids;
  for (uint32_t i = 0; i < count; ++i) {
    ids.push_back(FirstIdByte(missing[i]));
    // The caller owns a reference to each returned wrapping as well as the array, which is
    // released with free.
    missing[i]->Release();
  }
  free(missing);
  EXPECT_EQ(ids, (std::vector<int>{1, 3, 4}));
  ASSERT_EQ(WQACC_ListMissingAccesses(a.Get(), a.Get(), &missing, &count), S_OK);
  // The variable still held the freed array's address before the call, so this shows that the
  // function writes null when nothing is missing.
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(count, 0u);
}

// (first id byte, flags) of each listed access, in order.
std::vector<std::pair<int, uint32_t>> Listed(iCtlWrappings* w, uint32_t kindMask, uint32_t merge) {
  WQAccessDescription* records = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(WQACC_EnumerateAccesses(w, kindMask, merge, &records, &count), S_OK);
  std::vector<std::pair<int, uint32_t>> out;
  for (uint32_t i = 0; i < count; ++i) {
    out.push_back({records[i].id[0], records[i].flags});
  }
  WQACC_FreeAccessRecords(records, count);
  return out;
}

TEST(AccessWalks, ListingThroughAttachedFiles) {
  using L = std::vector<std::pair<int, uint32_t>>;
  constexpr uint32_t kAdmin = WQACC_FLAG_ADMIN;
  // Shared by several collections below. Certificate 5 is listed with flags 0, kAdmin and kAdmin |
  // 0x44 in turn, so marks belong to the path and are not written into the file.
  WQComPtr<iAccessFile> inner = FileWith({{kCert, kAdmin, 5}, {kPwd, 0, 6}});

  // Only through an access that takes the administrator role away.
  WQComPtr<iCtlWrappings> marked = Collection({{kCert, kAdmin, 2}});
  Indirect(marked.Get(), 9, inner.Get(), WQACC_FLAG_NO_ADMIN_INSIDE);
  EXPECT_EQ(Listed(marked.Get(), kCert, 0), (L{{2, kAdmin}, {5, 0}}));
  // Also through an unmarked access deeper down: listed once, from there.
  WQComPtr<iAccessFile> between = FileWith({});
  // The inner file can now be reached twice, through the marked access 9 and through 20 and then
  // the unmarked 9. The path that keeps the administrator flag must win, although the marked one
  // comes first.
  Indirect(WrappingsOf(between.Get()).Get(), 9, inner.Get());
  Indirect(marked.Get(), 20, between.Get());
  EXPECT_EQ(Listed(marked.Get(), kCert, 0), (L{{2, kAdmin}, {5, kAdmin}}));
  // Mandatory and SOS-only indirect accesses pass their marks on; the kind
  // filter can ask for the indirect accesses themselves.
  WQComPtr<iCtlWrappings> passing = Collection({});
  Indirect(passing.Get(), 11, inner.Get(), WQACC_FLAG_MANDATORY | WQACC_FLAG_SOS_ONLY);
  // The indirect access comes before the contents of its file, and its own flags 0x44 are added to
  // those of 5 and 6.
  EXPECT_EQ(Listed(passing.Get(), kPwd | kCert | kInd, 0),
            (L{{11, 0x44}, {5, kAdmin | 0x44}, {6, 0x44}}));
  EXPECT_EQ(Listed(Collection({}).Get(), kPwd, 0), L{});
}

TEST(AccessWalks, MergedListing) {
  using L = std::vector<std::pair<int, uint32_t>>;
  struct Case {
    const char* what;
    uint32_t outer, inner;  // flags of the same password access at both levels
    WQFileTime innerTime;
    L expected;
  };
  // Recovery and mandatory survive a merge only if both copies have them; recovery on one copy
  // turns into administrator. A difference in 0x10, or in the times of a password (100 against
  // 200), keeps two entries, the outer one first.
  const Case cases[] = {
      {"recovery on one path only", WQACC_FLAG_RECOVERY, 0, 100, L{{1, WQACC_FLAG_ADMIN}}},
      {"recovery on both", WQACC_FLAG_RECOVERY, WQACC_FLAG_RECOVERY, 100, L{{1, WQACC_FLAG_RECOVERY}}},
      {"mandatory on one only", WQACC_FLAG_MANDATORY, 0, 100, L{{1, 0}}},
      {"0x10 differs", WQACC_FLAG_10, 0, 100, L{{1, WQACC_FLAG_10}, {1, 0}}},
      {"other times: another access", 0, 0, 200, L{{1, 0}, {1, 0}}},
  };
  for (const Case& c : cases) {
    WQComPtr<iAccessFile> inner = FileWith({{kPwd, c.inner, 1, L"p", c.innerTime}});
    WQComPtr<iCtlWrappings> w = Collection({{kPwd, c.outer, 1, L"p", 100}});
    Indirect(w.Get(), 9, inner.Get());
    EXPECT_EQ(Listed(w.Get(), kPwd, 1), c.expected) << c.what;
  }
  // Certificates merge whatever their times.
  WQComPtr<iAccessFile> inner = FileWith({{kCert, WQACC_FLAG_ADMIN, 3, L"c", 5}});
  WQComPtr<iCtlWrappings> w = Collection({{kCert, 0, 3, L"c", 7}});
  Indirect(w.Get(), 9, inner.Get());
  EXPECT_EQ(Listed(w.Get(), kCert, 1), (L{{3, WQACC_FLAG_ADMIN}}));
  // Without merging, both copies are listed with their own flags, the outer one first.
  EXPECT_EQ(Listed(w.Get(), kCert, 0), (L{{3, 0}, {3, WQACC_FLAG_ADMIN}}));
}

}  // namespace

}  // namespace access_queries_test
