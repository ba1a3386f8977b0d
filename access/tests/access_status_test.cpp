// Administrator accesses of a collection: which accesses count as
// privileged and usable, how access files attached to indirect accesses add
// theirs, and the required counts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "access/wqaccfile.h"
#include "access/wqaccstatus.h"
#include "access/wqwrap.h"
#include "foundation/wqcom.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"

namespace access_status_test {

namespace {

// Runs tables of small collections through the count checks and the query for flagged accesses. A
// row lists the accesses and, for the count checks, what lies in the access file attached to its
// indirect accesses. Collection turns rows into real wrapping objects and calls itself for the
// inner list, passing no further list, so nesting ends after one level. No keys or ciphers are
// involved, since the expected results vary only with types, flags, ids and attachments.
constexpr uint32_t kPwd = WQACC_TYPE_PASSWORD;
constexpr uint32_t kCert = WQACC_TYPE_CERTIFICATE;
constexpr uint32_t kInd = WQACC_TYPE_INDIRECT;
constexpr uint32_t kAdmin = WQACC_FLAG_ADMIN;
constexpr uint32_t kRecovery = WQACC_FLAG_RECOVERY;

struct Access {
  uint32_t type;
  uint32_t flags;
  uint8_t id;  // first byte of the id; the rest are zero
};

// A collection holding the accesses; an indirect access gets an attached
// access file whose collection holds `inner` when that is not empty.
WQComPtr<iCtlWrappings> Collection(const std::vector<Access>& accesses,
                                   const std::vector<Access>& inner = {}) {
  WQComPtr<iCtlWrappings> wrappings;
  EXPECT_EQ(WQACC_CreateWrappings(wrappings.Put()), S_OK);
  for (const Access& a : accesses) {
    WQComPtr<iCtlWrapping> wrapping;
    EXPECT_EQ(wrappings->CreateWrapping(a.type, wrapping.Put()), S_OK);
    uint8_t id[16] = {a.id};
    WQBstr label = WQBSTR_Alloc(L"label");
    // Starts as a failure, so the check below only passes when the branch taken has stored its
    // record successfully.
    HRESULT hr = E_FAIL;
    if (a.type == kPwd) {
      WQPwdAccessRecord r{};
      r.label = label;
      memcpy(r.id, id, 16);
      r.flags = a.flags;
      WQComPtr<iCtlWrappingPwd> pwd;
      EXPECT_EQ(wrapping->QueryInterface(IID_iCtlWrappingPwd, pwd.PutVoid()), S_OK);
      hr = pwd->SetFromRecord(&r);
    } else if (a.type == kCert) {
      WQRsaAccessRecord r{};
      r.label = label;
      memcpy(r.id, id, 16);
      r.flags = a.flags;
      WQComPtr<iCtlWrappingRSA> rsa;
      EXPECT_EQ(wrapping->QueryInterface(IID_iCtlWrappingRSA, rsa.PutVoid()), S_OK);
      hr = rsa->SetFromRecord(&r);
    } else {
      WQIndAccessRecord r{};
      r.label = label;
      memcpy(r.id, id, 16);
      r.flags = a.flags;
      WQComPtr<iCtlWrappingInd> ind;
      EXPECT_EQ(wrapping->QueryInterface(IID_iCtlWrappingInd, ind.PutVoid()), S_OK);
      hr = ind->SetFromRecord(&r);
      if (!inner.empty()) {
        WQComPtr<iAccessFile> file;
        EXPECT_EQ(WQACC_CreateAccessFile(file.Put()), S_OK);
        EXPECT_EQ(file->InitNew(nullptr), S_OK);
        // The inner collection is a temporary that ends with this statement, so the file needs its
        // own reference to keep it.
        EXPECT_EQ(file->SetWrappings(Collection(inner).Get()), S_OK);
        WQComPtr<iCtlObject> object;
        EXPECT_EQ(wrapping->QueryInterface(IID_iCtlObject, object.PutVoid()), S_OK);
        // The counting code reaches the inner accesses through this attachment; the local pointer
        // to the file is gone at the end of the block.
        object->SetAttached(WQACC_ATTACHED_ACCESS_FILE, file.Get());
      }
    }
    WQBSTR_Free(label);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(wrappings->Add(wrapping.Get()), S_OK);
  }
  return wrappings;
}

TEST(AccessStatus, RequiredCounts) {
  struct Case {
    const char* what;
    std::vector<Access> accesses;
    std::vector<Access> inner;
    uint32_t required;
    HRESULT expected;
  };
  // The requirement is capped by the usable accesses: three required with two usable, both
  // privileged, passes, but two privileged among three usable fails. Mandatory and 0x10 accesses
  // are not usable, so one administrator beside them satisfies two. The cap never excuses having
  // none, as the empty rows show. Two entries with id 1 count once. The error is the singular one
  // when one access is required and the plural one above that.
  const Case cases[] = {
      {"empty, one required", {}, {}, 1, E_WQ_WQKI_ADMIN_ACCESS_REQUIRED},
      {"empty, none required", {}, {}, 0, S_OK},
      {"empty, two required", {}, {}, 2, E_WQ_WQKI_ADMIN_ACCESSES_REQUIRED},
      {"ordinary only", {{kPwd, 0, 1}, {kCert, 0, 2}}, {}, 1, E_WQ_WQKI_ADMIN_ACCESS_REQUIRED},
      {"administrator", {{kPwd, 0, 1}, {kCert, kAdmin, 2}}, {}, 1, S_OK},
      {"recovery is privileged", {{kPwd, kRecovery, 1}}, {}, 1, S_OK},
      {"all usable privileged", {{kPwd, kAdmin, 1}, {kCert, kAdmin, 2}}, {}, 3, S_OK},
      {"too few among ordinary",
       {{kPwd, kAdmin, 1}, {kCert, kRecovery, 2}, {kPwd, 0, 3}}, {}, 3,
       E_WQ_WQKI_ADMIN_ACCESSES_REQUIRED},
      {"mandatory and 0x10 left out",
       {{kPwd, WQACC_FLAG_MANDATORY, 1}, {kPwd, WQACC_FLAG_10, 2}, {kPwd, kAdmin, 3}}, {}, 2,
       S_OK},
      {"the same access counted once",
       {{kPwd, kAdmin, 1}, {kPwd, kAdmin, 1}, {kPwd, 0, 2}}, {}, 2,
       E_WQ_WQKI_ADMIN_ACCESSES_REQUIRED},
      {"inside an attached access file", {{kInd, 0, 9}, {kPwd, 0, 1}}, {{kPwd, kAdmin, 2}}, 1,
       S_OK},
      {"indirect without a file counts nothing", {{kInd, 0, 9}}, {}, 1,
       E_WQ_WQKI_ADMIN_ACCESS_REQUIRED},
      {"administrator inside, reached through 0x80", {{kInd, WQACC_FLAG_NO_ADMIN_INSIDE, 9}, {kPwd, 0, 1}},
       {{kPwd, kAdmin, 2}}, 1, E_WQ_WQKI_ADMIN_ACCESS_REQUIRED},
      {"administrator inside, reached through a mandatory access",
       {{kInd, WQACC_FLAG_MANDATORY, 9}, {kPwd, 0, 1}}, {{kPwd, kAdmin, 2}}, 1, E_WQ_WQKI_ADMIN_ACCESS_REQUIRED},
      {"recovery inside keeps its flag through 0x80", {{kInd, WQACC_FLAG_NO_ADMIN_INSIDE, 9}, {kPwd, 0, 1}},
       {{kPwd, kRecovery, 2}}, 1, S_OK},
  };
  for (const Case& c : cases) {
    WQComPtr<iCtlWrappings> wrappings = Collection(c.accesses, c.inner);
    EXPECT_EQ(WQACC_CheckAccessCount(wrappings.Get(), c.required), c.expected) << c.what;
    // A zero given to the second function behaves like a requirement of one in these rows, so they
    // must agree on the result.
    if (c.required == 1) {
      EXPECT_EQ(WQACC_CheckRequiredAccessCount(wrappings.Get(), 0), c.expected) << c.what;
    }
  }
}

TEST(AccessStatus, FlaggedAccess) {
  struct Case {
    const char* what;
    std::vector<Access> accesses;
    int32_t expected;
  };
  // Recovery alone does not count here, unlike in the count checks. An indirect access counts by
  // itself, with no file attached, unless WQACC_FLAG_NO_ADMIN_INSIDE is set.
  const Case cases[] = {
      {"empty", {}, 0},
      {"recovery only", {{kPwd, kRecovery, 1}, {kCert, 0, 2}}, 0},
      {"administrator certificate", {{kPwd, 0, 1}, {kCert, kAdmin, 2}}, 1},
      {"indirect without the I mark", {{kInd, 0, 3}}, 1},
      {"indirect with the I mark", {{kInd, WQACC_FLAG_NO_ADMIN_INSIDE, 3}}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WQACC_HasFlaggedAccess(Collection(c.accesses).Get()), c.expected) << c.what;
  }
  // A null collection is answered like an empty one.
  EXPECT_EQ(WQACC_HasFlaggedAccess(nullptr), 0);
}

}  // namespace

}  // namespace access_status_test
