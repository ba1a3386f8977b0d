// Any sequence of the machine-file writers that mp uses (set a bool, int,
// string or list item, remove a policy or an item), with any texts: after
// the edits the saved file loads again with exactly the values the store
// holds.
//
// Input: records of one operation byte, one policy byte (an index into the
// writable policies of the right type), then for texts a length byte and
// that many bytes (UTF-8, decoded leniently).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "policy/policies.h"
#include "policy_compare.h"

namespace {

std::string Path() { return fuzzpol::Folder() + "/fuzz_policy_edits_" + std::to_string(getpid()) + ".xml"; }
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The policies mp may change, by type.
std::vector<uint32_t> g_byType[5];

void InitOnce() {
  static bool done = [] {
    WQPOL_Init(Wide(Path()).c_str(), nullptr, L"vyr_pro", WQPOL_ProductDefinitions(), WQPOL_ProductValueRows(),
               kWQPolicyRowCount, WQPOL_ProductTechnicalNames());
    const WQPolicyValueRow* rows = WQPOL_ProductValueRows();
    for (uint32_t index = 0; index < kWQPolicyRowCount; ++index) {
      const WQPolicyDefinition* def = WQPOL_FindDefinition(index);
      if (def != nullptr && def->type < 5 &&
          (rows[index].flags & (kWQPolicyHidden | kWQPolicyFixed | kWQPolicyAlias)) == 0) {
        g_byType[def->type].push_back(index);
      }
    }
    atexit([] { unlink(Path().c_str()); });
    return true;
  }();
  (void)done;
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Byte(uint8_t* out) {
    if (at_ >= size_) {
      return false;
    }
    *out = data_[at_++];
    return true;
  }
  // A text of up to 255 bytes: each byte a character, so every code up to
  // 0xFF (controls and NUL included) reaches the writers.
  std::wstring Text() {
    uint8_t length = 0;
    Byte(&length);
    std::wstring out;
    uint8_t c = 0;
    while (length-- > 0 && Byte(&c)) {
      out.push_back(c == 0xFF ? L'\x20AC' : static_cast<wchar_t>(c));
    }
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InitOnce();
  unlink(Path().c_str());
  WQPOL_Term();
  WQPOL_Init(Wide(Path()).c_str(), nullptr, L"vyr_pro", WQPOL_ProductDefinitions(), WQPOL_ProductValueRows(),
             kWQPolicyRowCount, WQPOL_ProductTechnicalNames());
  Reader in(data, size);
  uint8_t op = 0;
  uint8_t which = 0;
  for (int step = 0; step < 64 && in.Byte(&op) && in.Byte(&which); ++step) {
    auto pick = [&](uint32_t type) -> int64_t {
      const std::vector<uint32_t>& rows = g_byType[type];
      return rows.empty() ? -1 : rows[which % rows.size()];
    };
    switch (op % 6) {
      case 0:
        if (int64_t index = pick(eWQPolicyType_Bool); index >= 0) {
          WQPOL_SetMachineBool(static_cast<uint32_t>(index), which & 0x80 ? 1 : 0);
        }
        break;
      case 1:
        if (int64_t index = pick(eWQPolicyType_Int); index >= 0) {
          uint8_t b[4] = {};
          for (uint8_t& x : b) {
            in.Byte(&x);
          }
          int32_t value = static_cast<int32_t>(static_cast<uint32_t>(b[0]) | b[1] << 8 | b[2] << 16 |
                                               static_cast<uint32_t>(b[3]) << 24);
          WQPOL_SetMachineInt(static_cast<uint32_t>(index), value);
        }
        break;
      case 2:
        if (int64_t index = pick(which & 1 ? eWQPolicyType_ExpandString : eWQPolicyType_String); index >= 0) {
          WQPOL_SetMachineString(static_cast<uint32_t>(index), in.Text().c_str());
        }
        break;
      case 3:
        if (int64_t index = pick(eWQPolicyType_List); index >= 0) {
          std::wstring name = in.Text();
          std::wstring value = in.Text();
          WQPOL_SetMachineListItem(static_cast<uint32_t>(index), name.c_str(), value.c_str());
        }
        break;
      case 4:
        if (int64_t index = pick(eWQPolicyType_List); index >= 0) {
          WQPOL_RemoveMachineListItem(static_cast<uint32_t>(index), in.Text().c_str());
        }
        break;
      default:
        if (int64_t index = pick(which % 5); index >= 0) {
          WQPOL_RemoveMachinePolicy(static_cast<uint32_t>(index));
        }
    }
  }
  iWQXmlPolicies* store = nullptr;
  if (access(Path().c_str(), F_OK) == 0 && SUCCEEDED(WQPOL_GetMachineStore(&store))) {
    fuzzpol::ExpectSameAsFile(store, Wide(Path()));
    store->Release();
  }
  return 0;
}
