// Reference counts, QueryInterface rules, factories and the smart pointer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/wqcom.h"

namespace com_object_test {

namespace {

// Checks reference counting and interface lookup with two small probe classes whose constructors
// and destructors keep the number of live objects here. The fixture sets it to zero before each
// test and requires zero afterwards, so a missing Release fails the test that caused it. Objects
// come from the static factories and are then used through raw interface pointers, several threads
// or the smart pointer. The value returned by AddRef and Release is the means of seeing the count.
std::atomic<int> g_live{0};

// Deriving virtually from IUnknown gives a class with several interfaces one shared IUnknown, so a
// cast to it is unambiguous.
struct iProbeA : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Main(0x7001);
  virtual int A() = 0;
};
struct iProbeB : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Second(0x7002);
  virtual int B() = 0;
};
// Shares its id with iProbeA, as iWQXmlDoc and iWQXmlNode do.
struct iProbeTwin : public virtual IUnknown {
  static constexpr IID kIid = WQIID_Main(0x7001);
};

class CProbe : public CWQInternalComRootTpl<CProbe>, public virtual iProbeA, public virtual iProbeB {
 public:
  using Interfaces = WQInterfaces<CProbe, iProbeA, iProbeB>;
  CProbe() { ++g_live; }
  ~CProbe() override { --g_live; }
  int A() override { return 1; }
  int B() override { return 2; }
  // Raised by the fill callback, which lets the test see that it ran exactly once.
  int fillCalls = 0;
};

// The root as a virtual base.
class CVirtualRoot : public virtual CWQInternalComRootTpl<CVirtualRoot>, public virtual iProbeB {
 public:
  using Interfaces = WQInterfaces<CVirtualRoot, iProbeB>;
  CVirtualRoot() { ++g_live; }
  ~CVirtualRoot() override { --g_live; }
  int B() override { return 22; }
};

class ComTest : public ::testing::Test {
 protected:
  void SetUp() override { g_live = 0; }
  void TearDown() override { EXPECT_EQ(g_live.load(), 0) << "objects leaked"; }
};

TEST_F(ComTest, QueryInterfaceFollowsTheRules) {
  iProbeA* a = nullptr;
  ASSERT_EQ(CProbe::CreateInstance(iProbeA::kIid, reinterpret_cast<void**>(&a)), S_OK);
  ASSERT_NE(a, nullptr);
  // iProbeA is a virtual base of CProbe, and the language allows no static_cast down from a
  // virtual base.
  CProbe* object = dynamic_cast<CProbe*>(a);

  struct Case {
    const char* what;
    IID iid;
    HRESULT result;
    // Held as void* because the object and its interfaces may lie at different addresses, and the
    // exact pointer handed out is compared.
    void* expected;
  };
  const Case cases[] = {
      {"zero id gives the object", WQIID_NULL, S_OK, object},
      {"IUnknown gives the IUnknown", IID_IUnknown, S_OK, static_cast<IUnknown*>(object)},
      {"first interface", iProbeA::kIid, S_OK, static_cast<iProbeA*>(object)},
      {"second interface", iProbeB::kIid, S_OK, static_cast<iProbeB*>(object)},
      {"unknown id", WQIID_Main(0x7003), E_NOINTERFACE, nullptr},
      {"Data4 of the published IEnumGUID id", IID{0x0002E000, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}},
       E_NOINTERFACE, nullptr},
  };
  // Counts the references this test holds: one from creation and one more for each successful
  // query, so 5 after the table.
  uint32_t refs = 1;
  for (const Case& c : cases) {
    void* out = reinterpret_cast<void*>(0x1234);  // must be overwritten
    EXPECT_EQ(a->QueryInterface(c.iid, &out), c.result) << c.what;
    EXPECT_EQ(out, c.expected) << c.what;
    if (SUCCEEDED(c.result)) {
      ++refs;
    }
    // AddRef reveals the count as its result, one above refs; the Release after it restores the
    // balance.
    EXPECT_EQ(a->AddRef(), refs + 1) << c.what << ": QueryInterface counted wrong";
    a->Release();
  }
  EXPECT_EQ(a->QueryInterface(iProbeA::kIid, nullptr), E_INVALIDARG);
  // Releasing through any interface counts on the one object.
  while (refs > 1) {
    EXPECT_EQ(static_cast<iProbeB*>(object)->Release(), --refs);
  }
  EXPECT_EQ(g_live.load(), 1);
  EXPECT_EQ(a->Release(), 0u);
  EXPECT_EQ(g_live.load(), 0);
}

TEST_F(ComTest, InternalQueryInterfaceAddsNoReference) {
  iProbeA* a = nullptr;
  ASSERT_EQ(CProbe::CreateInstance(iProbeA::kIid, reinterpret_cast<void**>(&a)), S_OK);
  void* b = nullptr;
  CProbe* object = dynamic_cast<CProbe*>(a);
  // Since no reference is added, b must not be released; the single Release of a below already
  // ends the object.
  EXPECT_EQ(object->InternalQueryInterface(iProbeB::kIid, &b), S_OK);
  EXPECT_EQ(b, static_cast<iProbeB*>(object));
  EXPECT_EQ(a->Release(), 0u);
}

TEST_F(ComTest, VirtualRootAnswersTheZeroIdWithTheObject) {
  iProbeB* b = nullptr;
  ASSERT_EQ(CVirtualRoot::CreateInstance(iProbeB::kIid, reinterpret_cast<void**>(&b)), S_OK);
  void* self = nullptr;
  ASSERT_EQ(b->QueryInterface(WQIID_NULL, &self), S_OK);
  // The cast from void* is valid only if the zero id gave the address of the object itself and not
  // that of its iProbeB part.
  EXPECT_EQ(static_cast<CVirtualRoot*>(self)->B(), 22);
  // Two references are open, one from creation and one from the query.
  b->Release();
  EXPECT_EQ(b->Release(), 0u);
}

TEST_F(ComTest, FactoryWithAnUnknownIdLeavesNoObject) {
  // Starts out non-null, so that the null check shows the factory cleared it on failure.
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(CProbe::CreateInstance(WQIID_Main(0x9999), &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(g_live.load(), 0);
  EXPECT_EQ(CProbe::CreateInstance(iProbeA::kIid, nullptr), E_INVALIDARG);
  EXPECT_EQ(g_live.load(), 0);
}

TEST_F(ComTest, FilledFactoryHandsOutOneReferenceOrNothing) {
  struct Case {
    const char* what;
    IID iid;
    HRESULT fill;
    HRESULT result;
  };
  // The fill step can succeed and the call still fail, as with the unknown id; in both kinds of
  // failure the new object must be gone before the call returns.
  const Case cases[] = {
      {"success", iProbeB::kIid, S_OK, S_OK},
      {"positive fill result becomes S_OK", iProbeB::kIid, S_FALSE, S_OK},
      {"fill failure", iProbeB::kIid, E_OUTOFMEMORY, E_OUTOFMEMORY},
      {"unknown id", WQIID_Main(0x9999), S_OK, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    void* out = nullptr;
    HRESULT hr = CProbe::CreateInstanceFilled(c.iid, &out, [&](CProbe* p) {
      ++p->fillCalls;
      return c.fill;
    });
    EXPECT_EQ(hr, c.result) << c.what;
    if (SUCCEEDED(c.result)) {
      ASSERT_NE(out, nullptr) << c.what;
      auto* b = static_cast<iProbeB*>(out);
      EXPECT_EQ(dynamic_cast<CProbe*>(b)->fillCalls, 1);
      EXPECT_EQ(b->Release(), 0u) << c.what << ": caller must hold the only reference";
    } else {
      EXPECT_EQ(out, nullptr) << c.what;
    }
    EXPECT_EQ(g_live.load(), 0) << c.what;
  }
}

TEST_F(ComTest, ReferencesFromManyThreadsDeleteOnce) {
  iProbeA* a = nullptr;
  ASSERT_EQ(CProbe::CreateInstance(iProbeA::kIid, reinterpret_cast<void**>(&a)), S_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Taken before the thread starts, so the object stays alive for that thread whatever the order
    // in which the others finish.
    a->AddRef();
    threads.emplace_back([a] {
      for (int i = 0; i < 20000; ++i) {
        a->AddRef();
        a->Release();
      }
      a->Release();
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Each thread gave back its own reference, which leaves the one from creation.
  EXPECT_EQ(g_live.load(), 1);
  EXPECT_EQ(a->Release(), 0u);
}

TEST_F(ComTest, SmartPointerBalancesReferences) {
  WQComPtr<iProbeA> a;
  ASSERT_EQ(CProbe::CreateInstance(iProbeA::kIid, a.PutVoid()), S_OK);
  {
    WQComPtr<iProbeA> copy = a;
    WQComPtr<iProbeA> moved = std::move(copy);
    EXPECT_FALSE(copy);
    EXPECT_EQ(moved->A(), 1);
    WQComPtr<iProbeB> b;
    ASSERT_EQ(a.As(&b), S_OK);
    EXPECT_EQ(b->B(), 2);
    WQComPtr<iProbeB> none;
    WQComPtr<IUnknown> self;
    EXPECT_EQ(a.As(&self), S_OK);
    EXPECT_EQ(a->AddRef(), 5u);  // a, moved, b, self and this one
    a->Release();
  }
  // Put releases what it held before handing out the slot.
  ASSERT_EQ(CProbe::CreateInstance(iProbeA::kIid, a.PutVoid()), S_OK);
  EXPECT_EQ(g_live.load(), 1);
  // Detach gives up the reference without releasing it, so raw now owns it.
  iProbeA* raw = a.Detach();
  EXPECT_FALSE(a);
  // Share adds a reference of its own: the count goes to 2, Release on raw brings it to 1, and
  // Reset ends the object.
  WQComPtr<iProbeA> shared = WQComPtr<iProbeA>::Share(raw);
  EXPECT_EQ(raw->Release(), 1u);
  shared.Reset();
  EXPECT_EQ(g_live.load(), 0);
}

TEST(ComIds, FamiliesAndPublishedIds) {
  EXPECT_EQ(WQIID_Main(0x4), (IID{0x4, 0x8804, 0x4CA8, {0x88, 0x68, 0x7E, 0x3B, 0x9A, 0x0C, 0x41, 0xD5}}));
  EXPECT_EQ(WQIID_Second(0x26).Data3, 0x0CA8);
  EXPECT_EQ(WQIID_Third(0x12).Data2, 0x0CA8);
  EXPECT_EQ(WQIID_C9.Data4[7], 0x57);
  EXPECT_EQ(IID_IEnumGUID.Data4[0], 0x00);
  EXPECT_EQ(IID_IUnknown.Data4[0], 0xC0);
  // Two interfaces may carry one id, so an id alone does not tell which of them is meant.
  EXPECT_TRUE(WQIID_Equal(iProbeTwin::kIid, iProbeA::kIid));
  EXPECT_TRUE(WQIID_IsNull(WQIID_NULL));
  EXPECT_FALSE(WQIID_IsNull(IID_IUnknown));
}

}  // namespace

}  // namespace com_object_test
