// Texts about accesses: one access described, and the changes between two
// collections. The wording lives in the message catalogue.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <tuple>

#include "access/wqaccstatus.h"
#include "access/wqwrap.h"
#include "foundation/wqcom.h"
#include "foundation/wqguid.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqsys.h"

namespace {

// Builds texts in a std::wstring from catalogue messages and hands the finished text to the caller
// as a malloc'd copy. Text loads and formats one message; AppendMissing turns the result of
// WQACC_ListMissingAccesses into a heading and lines. WQACC_DescribeAccessChanges runs that in
// both directions, then compares the rights of accesses held by both collections. A message that
// cannot be produced is reported as E_OUTOFMEMORY, and the out pointer stays null unless the text
// is complete.
constexpr uint32_t kTextBase = 0xA0000u;  // set 10; each text is this | its number

// Each number is combined with kTextBase by OR, so kLabelLine becomes 0xA0005. The numbers must
// agree with the catalogue.
enum : uint32_t {
  kKindPassword = 0x01,
  kKindCertificate = 0x02,
  kKindAccessFile = 0x03,
  kKindOther = 0x04,
  kLabelLine = 0x05,
  kIdLine = 0x06,
  kFlagsLine = 0x07,
  kWordAdmin = 0x08,
  kWordRecovery = 0x09,
  kWord10 = 0x0A,
  kWordSosOnly = 0x0B,
  kWordMarked = 0x0C,
  kWordMandatory = 0x0D,
  kWordNone = 0x0E,
  kAccessFileLine = 0x0F,
  kCreatedLine = 0x10,
  kModifiedLine = 0x11,
  kAddedOne = 0x13,
  kAddedSeveral = 0x14,
  kRemovedOne = 0x15,
  kRemovedSeveral = 0x16,
  kListedLine = 0x17,
  kAdminGained = 0x18,
  kAdminLost = 0x19,
  kRecoveryGained = 0x1A,
  kRecoveryLost = 0x1B,
};

// The catalogue text, formatted with one string when given.
bool Text(uint32_t message, const wchar_t* argument, std::wstring* out) {
  wchar_t* format = WQRES_LoadString(kTextBase | message);
  if (format == nullptr) {
    return false;
  }
  wchar_t* formatted = nullptr;
  // With an argument the catalogue text is itself the format and must expect one wide string.
  // Without one it passes through %ls, so a percent sign in it stays plain text.
  const HRESULT hr = argument != nullptr ? WQSTR_FormatAlloc(&formatted, format, argument)
                                         : WQSTR_FormatAlloc(&formatted, L"%ls", format);
  WQRES_FreeString(format);
  if (FAILED(hr) || formatted == nullptr) {
    return false;
  }
  out->assign(formatted);
  free(formatted);
  return true;
}

HRESULT Hand(const std::wstring& text, wchar_t** out) {
  // One character more than the text for the terminator. An empty text still yields an allocated
  // string, and the caller releases it with free.
  auto* copy = static_cast<wchar_t*>(malloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  wmemcpy(copy, text.c_str(), text.size() + 1);
  *out = copy;
  return S_OK;
}

// Heading and one line per access.
HRESULT AppendMissing(iCtlWrappings* from, iCtlWrappings* other, uint32_t one, uint32_t several,
                      std::wstring* report) {
  iCtlWrapping** missing = nullptr;
  uint32_t count = 0;
  HRESULT hr = WQACC_ListMissingAccesses(from, other, &missing, &count);
  if (FAILED(hr)) {
    return hr;
  }
  std::wstring line;
  if (count > 0) {
    hr = Text(count == 1 ? one : several, nullptr, &line) ? S_OK : E_OUTOFMEMORY;
    report->append(line).append(L"\n");
  }
  for (uint32_t i = 0; i < count; ++i) {
    // After a failure the loop goes on without producing text, because each remaining entry still
    // holds a reference that has to be released.
    if (SUCCEEDED(hr)) {
      const wchar_t* label = missing[i]->GetLabelPtr();
      hr = Text(kListedLine, label != nullptr ? label : L"", &line) ? S_OK : E_OUTOFMEMORY;
      report->append(line).append(L"\n");
    }
    missing[i]->Release();
  }
  free(missing);
  return hr;
}

}  // namespace

// Takes over first, which must come from malloc or be null: it is freed both on success and when
// memory runs out. The caller has to go on with the returned pointer. If second adds nothing,
// first itself comes back, possibly null.
wchar_t* WQACC_AppendText(wchar_t* first, const wchar_t* second) {
  if (second == nullptr || *second == L'\0') {
    return first;
  }
  const size_t a = first != nullptr ? wcslen(first) : 0;
  const size_t b = wcslen(second);
  auto* joined = static_cast<wchar_t*>(malloc((a + b + 1) * sizeof(wchar_t)));
  if (joined == nullptr) {
    free(first);
    return nullptr;
  }
  if (a > 0) {
    wmemcpy(joined, first, a);
  }
  // Copies the terminator along with the text. For "ab" and "cde", a is 2 and b is 3, so 4
  // characters go to offset 2 of a block of 6.
  wmemcpy(joined + a, second, b + 1);
  free(first);
  return joined;
}

HRESULT WQACC_FormatAccessDescription(const WQAccessDescription* d, wchar_t** text, uint32_t oneLine) {
  if (d == nullptr || text == nullptr) {
    return E_INVALIDARG;
  }
  *text = nullptr;
  const wchar_t* separator = oneLine != 0 ? L", " : L"\n      ";
  std::wstring result, part;
  bool ok = Text(kLabelLine, d->label != nullptr ? d->label : L"", &result);
  // ok sticks: after the first failure further calls add nothing, so the steps below need no
  // checks of their own and the result is judged once at the end.
  auto add = [&](uint32_t message, const wchar_t* argument) {
    if (ok && (ok = Text(message, argument, &part))) {
      result.append(separator).append(part);
    }
  };
  const uint32_t kind = d->kind == WQACC_TYPE_PASSWORD      ? kKindPassword
                        : d->kind == WQACC_TYPE_CERTIFICATE ? kKindCertificate
                        : d->kind == WQACC_TYPE_INDIRECT    ? kKindAccessFile
                                                            : kKindOther;
  add(kind, nullptr);
  GUID guid;
  static_assert(sizeof(guid) == 16);
  memcpy(&guid, d->id, 16);
  wchar_t guidText[WQGUID_TEXT_LENGTH + 1] = {};
  WQGUID_ToText(&guid, guidText, WQGUID_TEXT_LENGTH + 1);
  add(kIdLine, guidText);
  static constexpr struct {
    uint32_t flag;
    uint32_t word;
  } kWords[] = {{WQACC_FLAG_MANDATORY, kWordMandatory}, {WQACC_FLAG_RECOVERY, kWordRecovery},
                {WQACC_FLAG_ADMIN, kWordAdmin},         {WQACC_FLAG_10, kWord10},
                {WQACC_FLAG_MARKED, kWordMarked},       {WQACC_FLAG_SOS_ONLY, kWordSosOnly}};
  std::wstring words, word;
  // The words follow the order of the table, not of the flag bits.
  for (const auto& w : kWords) {
    if ((d->flags & w.flag) != 0 && ok && (ok = Text(w.word, nullptr, &word))) {
      words.append(words.empty() ? L"" : L" ").append(word);
    }
  }
  // Flags that are not in the table leave words empty, so an access carrying just such a flag is
  // also described with the word for none.
  if (words.empty() && ok) {
    ok = Text(kWordNone, nullptr, &words);
  }
  add(kFlagsLine, words.c_str());
  if (d->kind == WQACC_TYPE_INDIRECT) {
    add(kAccessFileLine, d->accessFileName != nullptr ? d->accessFileName : L"");
  }
  // The modification time is shown only if it is recorded and differs from the creation time.
  // Created and modified at 100 gives one line; modified at 200 gives two.
  for (const auto& [message, time, shown] :
       {std::tuple{kCreatedLine, d->creationTime, d->creationTime != WQACC_UNRECORDED_TIME},
        std::tuple{kModifiedLine, d->modificationTime,
                   d->modificationTime != WQACC_UNRECORDED_TIME && d->modificationTime != d->creationTime}}) {
    if (!shown || !ok) {
      continue;
    }
    wchar_t* formatted = nullptr;
    if (FAILED(WQTIME_FormatDateTime(&time, &formatted)) || formatted == nullptr) {
      ok = false;
      break;
    }
    add(message, formatted);
    free(formatted);
  }
  return ok ? Hand(result, text) : E_OUTOFMEMORY;
}

HRESULT WQACC_DescribeAccessChanges(iCtlWrappings* a, iCtlWrappings* b, wchar_t** report) {
  if (a == nullptr || b == nullptr || report == nullptr) {
    return E_INVALIDARG;
  }
  *report = nullptr;
  std::wstring text;
  // a is the earlier state and b the later one: what a lacks was added, and what b lacks was
  // removed.
  HRESULT hr = AppendMissing(b, a, kAddedOne, kAddedSeveral, &text);
  if (SUCCEEDED(hr)) {
    hr = AppendMissing(a, b, kRemovedOne, kRemovedSeveral, &text);
  }
  const uint32_t n = b->GetCount();
  for (uint32_t i = 1; SUCCEEDED(hr) && i <= n; ++i) {
    WQComPtr<iCtlWrapping> item;
    hr = b->GetItem(i, item.Put());
    if (FAILED(hr)) {
      break;
    }
    const uint32_t kind = item->GetType();
    // Changes of rights are compared for password and certificate accesses; an indirect access can
    // still appear above as added or removed.
    if (kind != WQACC_TYPE_PASSWORD && kind != WQACC_TYPE_CERTIFICATE) {
      continue;
    }
    uint8_t id[16];
    WQComPtr<iCtlWrapping> old;
    hr = item->GetId(id);
    if (SUCCEEDED(hr)) {
      hr = a->FindById(id, old.Put(), nullptr);
    }
    // This access was already listed as added. Without the reset of hr the loop condition would
    // end the comparison here.
    if (hr == E_NOTFOUND) {
      hr = S_OK;
      continue;
    }
    if (FAILED(hr)) {
      break;
    }
    const wchar_t* label = item->GetLabelPtr() != nullptr ? item->GetLabelPtr() : L"";
    std::wstring line;
    // Both sides are reduced to yes or no first, so two different nonzero values do not count as a
    // change.
    if ((item->IsAdmin() != 0) != (old->IsAdmin() != 0)) {
      hr = Text(item->IsAdmin() != 0 ? kAdminGained : kAdminLost, label, &line) ? S_OK : E_OUTOFMEMORY;
      text.append(line).append(L"\n");
    }
    if (SUCCEEDED(hr) && (item->IsRecovery() != 0) != (old->IsRecovery() != 0)) {
      hr = Text(item->IsRecovery() != 0 ? kRecoveryGained : kRecoveryLost, label, &line) ? S_OK : E_OUTOFMEMORY;
      text.append(line).append(L"\n");
    }
  }
  // Collections without differences give an empty string, not null.
  return SUCCEEDED(hr) ? Hand(text, report) : hr;
}
