// A small PKCS#11 library for the token tests: one slot (id 0) with a token,
// answers that a test sets through fake_p11_set, and counters it reads
// through fake_p11_get. Built in variants: FAKE_P11_MAJOR sets the reported
// version, FAKE_P11_NO_SEED leaves C_SeedRandom out.
#include <cstring>

#include "cryptoaccess/wqp11types.h"

#ifndef FAKE_P11_MAJOR
// Everything the library does runs through one array of numbers, g_knobs, which holds both the
// results a test dictates and the counts and values the library records. The functions sit in an
// anonymous namespace and are reached through the function list that C_GetFunctionList hands out.
// A test writes and reads the same array through two extra exports, using plain integer indices.
// The state belongs to the loaded library, so it carries over from one test to the next for as
// long as the library stays loaded.
#define FAKE_P11_MAJOR 2
#endif

namespace {

// Tests pass these numbers as plain integers through the exports, so an existing value must not be
// renumbered. A new knob goes before kKnobs, which has to stay one above the highest index because
// it is both the array size and the bound in the checks.
enum Knob : int {
  kInitializeResult = 0,
  kRandomResult = 1,
  kSlotListResult = 2,
  kCloseSessionResult = 3,
  kFinalizeCalls = 4,
  kInitializeCalls = 5,
  kOpenSessions = 6,
  kLastTemplateCount = 7,
  kLastParameterLength = 8,
  kLastTemplateValue = 9,
  kLoggedIn = 10,
  kSlotListCalls = 11,
  kOpenSessionResult = 12,
  kTokenFlags = 13,
  kKnobs = 14,
};

// Zero at load, and since CKR_OK is 0, each dictated result means success until a test changes it.
CK_ULONG g_knobs[kKnobs];
// Starts at 1 because PKCS#11 reserves handle 0 as invalid. Finalize does not reset it, so handles
// are not reused.
CK_ULONG g_nextSession = 1;

// PKCS#11 text fields are padded with blanks and have no terminating zero. The text must not be
// longer than the field, since memcpy does not check.
void Blank(CK_UTF8CHAR* field, size_t size, const char* text) {
  memset(field, ' ', size);
  memcpy(field, text, strlen(text));
}

CK_RV Initialize(CK_VOID_PTR) {
  // Counted before the result is looked at, so a failing initialization counts too.
  ++g_knobs[kInitializeCalls];
  return g_knobs[kInitializeResult];
}
CK_RV Finalize(CK_VOID_PTR) {
  ++g_knobs[kFinalizeCalls];
  // Finalizing ends all sessions and the login, as the standard has it. Dictated results stay as
  // the test set them.
  g_knobs[kOpenSessions] = 0;
  g_knobs[kLoggedIn] = 0;
  return CKR_OK;
}
CK_RV GetInfo(CK_INFO_PTR info) {
  memset(info, 0, sizeof(*info));
  info->cryptokiVersion = {FAKE_P11_MAJOR, 20};
  Blank(info->manufacturerID, sizeof(info->manufacturerID), "Fake maker");
  Blank(info->libraryDescription, sizeof(info->libraryDescription), "Fake library");
  info->libraryVersion = {3, 7};
  return CKR_OK;
}
// Serves the usual two-step use: a null slots pointer only asks for the count, and a second call
// fills the array. Both steps raise kSlotListCalls, so one complete listing counts as 2.
CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR slots, CK_ULONG_PTR count) {
  ++g_knobs[kSlotListCalls];
  if (g_knobs[kSlotListResult] != CKR_OK) {
    return g_knobs[kSlotListResult];
  }
  if (slots != nullptr) {
    if (*count < 1) {
      *count = 1;
      return CKR_BUFFER_TOO_SMALL;
    }
    slots[0] = 0;
  }
  *count = 1;
  return CKR_OK;
}
CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  if (slot != 0) {
    return CKR_SLOT_ID_INVALID;
  }
  memset(info, 0, sizeof(*info));
  Blank(info->label, sizeof(info->label), "fake token");
  Blank(info->manufacturerID, sizeof(info->manufacturerID), "Fake maker");
  Blank(info->serialNumber, sizeof(info->serialNumber), "0042");
  // The protected authentication path is always reported, which goes with Login accepting a null
  // PIN. kTokenFlags can only add flags to this base, not take any away.
  info->flags = CKF_TOKEN_INITIALIZED | CKF_PROTECTED_AUTHENTICATION_PATH | g_knobs[kTokenFlags];
  return CKR_OK;
}
CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
  if (slot != 0) {
    return CKR_SLOT_ID_INVALID;
  }
  // A dictated failure returns before the counter and the handle change, so kOpenSessions holds
  // successful opens only.
  if (g_knobs[kOpenSessionResult] != CKR_OK) {
    return g_knobs[kOpenSessionResult];
  }
  ++g_knobs[kOpenSessions];
  *session = g_nextSession++;
  return CKR_OK;
}
CK_RV CloseSession(CK_SESSION_HANDLE) {
  // A refused close leaves the session counted as open, which lets a test see sessions that were
  // not given back.
  if (g_knobs[kCloseSessionResult] != CKR_OK) {
    return g_knobs[kCloseSessionResult];
  }
  --g_knobs[kOpenSessions];
  return CKR_OK;
}
CK_RV GetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR info) {
  memset(info, 0, sizeof(*info));
  info->slotID = 0;
  info->state = g_knobs[kLoggedIn] != 0 ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
  return CKR_OK;
}
CK_RV Login(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  // The lock is checked before the PIN, so even the right PIN is refused while the flag is set.
  if ((g_knobs[kTokenFlags] & CKF_USER_PIN_LOCKED) != 0) {
    return CKR_PIN_LOCKED;
  }
  // A null PIN stands for entry on the token's own keypad and is accepted; any other PIN must
  // match in length and content.
  if (pin != nullptr && (length != 4 || memcmp(pin, "1234", 4) != 0)) {
    return CKR_PIN_INCORRECT;
  }
  g_knobs[kLoggedIn] = 1;
  return CKR_OK;
}
CK_RV Logout(CK_SESSION_HANDLE) {
  g_knobs[kLoggedIn] = 0;
  return CKR_OK;
}
// Makes no key but records what the caller asked for: the mechanism's parameter length, the number
// of attributes and the value of the last one.
CK_RV GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                  CK_OBJECT_HANDLE_PTR key) {
  g_knobs[kLastParameterLength] = mechanism->pParameter == nullptr ? 0 : mechanism->ulParameterLen;
  g_knobs[kLastTemplateCount] = count;
  g_knobs[kLastTemplateValue] = 0;
  // Only a last attribute of CK_ULONG size is kept. A template ending in a length of 32 reads back
  // as 32, while one ending in a one-byte flag reads back as 0.
  if (count > 0 && templ[count - 1].pValue != nullptr && templ[count - 1].ulValueLen == sizeof(CK_ULONG)) {
    memcpy(&g_knobs[kLastTemplateValue], templ[count - 1].pValue, sizeof(CK_ULONG));
  }
  *key = 77;
  return CKR_OK;
}
CK_RV GenerateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR out, CK_ULONG length) {
  if (g_knobs[kRandomResult] != CKR_OK) {
    return g_knobs[kRandomResult];
  }
  // A fixed pattern makes the output predictable for the test.
  memset(out, 0xA5, length);
  return CKR_OK;
}
// In the variant without seeding nothing refers to this function, hence the attribute.
[[maybe_unused]] CK_RV SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return CKR_OK; }
CK_RV WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) { return CKR_NO_EVENT; }

CK_FUNCTION_LIST MakeList() {
  // Value initialization leaves null each entry that is not assigned below, so a caller has to
  // check an entry before using it.
  CK_FUNCTION_LIST list{};
  list.version = {FAKE_P11_MAJOR, 20};
  list.C_Initialize = Initialize;
  list.C_Finalize = Finalize;
  list.C_GetInfo = GetInfo;
  list.C_GetSlotList = GetSlotList;
  list.C_GetTokenInfo = GetTokenInfo;
  list.C_OpenSession = OpenSession;
  list.C_CloseSession = CloseSession;
  list.C_GetSessionInfo = GetSessionInfo;
  list.C_Login = Login;
  list.C_Logout = Logout;
  list.C_GenerateKey = GenerateKey;
  list.C_GenerateRandom = GenerateRandom;
#ifndef FAKE_P11_NO_SEED
  list.C_SeedRandom = SeedRandom;
#endif
  list.C_WaitForSlotEvent = WaitForSlotEvent;
  return list;
}

// Has static storage, so the pointer given out stays valid while the library is loaded.
CK_FUNCTION_LIST g_list = MakeList();

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  *list = &g_list;
  return CKR_OK;
}

__attribute__((visibility("default"))) void fake_p11_set(int knob, CK_ULONG value) {
  // An index out of range is ignored here and reads as 0 in fake_p11_get. Setting a counter to 0
  // restarts its count.
  if (knob >= 0 && knob < kKnobs) {
    g_knobs[knob] = value;
  }
}

__attribute__((visibility("default"))) CK_ULONG fake_p11_get(int knob) {
  return knob >= 0 && knob < kKnobs ? g_knobs[knob] : 0;
}
}
