// Our PKCS#11 declarations against p11-kit's copy of the standard header
// (a peer we did not write): sizes, member offsets and constants.
#include <cstddef>

#include <gtest/gtest.h>

#include "cryptoaccess/wqp11types.h"

// The constants the token code uses, read once from our header here and
// once from the peer's macros below.
#define WQP11_CONSTANTS(X)                                                                                 \
  X(CKR_OK) X(CKR_SLOT_ID_INVALID) X(CKR_GENERAL_ERROR) X(CKR_FUNCTION_FAILED) X(CKR_ARGUMENTS_BAD)        \
  X(CKR_NO_EVENT) X(CKR_ATTRIBUTE_TYPE_INVALID) X(CKR_DEVICE_REMOVED) X(CKR_FUNCTION_NOT_SUPPORTED)       \
  X(CKR_OBJECT_HANDLE_INVALID) X(CKR_PIN_INCORRECT) X(CKR_PIN_LOCKED) X(CKR_SESSION_HANDLE_INVALID)       \
  X(CKR_TOKEN_NOT_PRESENT) X(CKR_USER_ALREADY_LOGGED_IN) X(CKR_USER_NOT_LOGGED_IN)                        \
  X(CKR_WRAPPING_KEY_HANDLE_INVALID) X(CKR_BUFFER_TOO_SMALL) X(CKR_CRYPTOKI_NOT_INITIALIZED)              \
  X(CKR_CRYPTOKI_ALREADY_INITIALIZED) X(CKF_DONT_BLOCK) X(CKF_TOKEN_PRESENT) X(CKF_RW_SESSION)            \
  X(CKF_SERIAL_SESSION) X(CKF_LOGIN_REQUIRED) X(CKF_USER_PIN_INITIALIZED)                                 \
  X(CKF_PROTECTED_AUTHENTICATION_PATH) X(CKF_TOKEN_INITIALIZED) X(CKF_USER_PIN_COUNT_LOW)                 \
  X(CKF_USER_PIN_FINAL_TRY) X(CKF_USER_PIN_LOCKED) X(CKU_SO) X(CKU_USER) X(CKS_RO_PUBLIC_SESSION)        \
  X(CKS_RO_USER_FUNCTIONS) X(CKS_RW_PUBLIC_SESSION) X(CKS_RW_USER_FUNCTIONS) X(CKO_CERTIFICATE)           \
  X(CKO_PUBLIC_KEY) X(CKO_PRIVATE_KEY) X(CKO_SECRET_KEY) X(CKK_RSA) X(CKK_GENERIC_SECRET) X(CKK_AES)      \
  X(CKA_CLASS) X(CKA_TOKEN) X(CKA_PRIVATE) X(CKA_LABEL) X(CKA_VALUE) X(CKA_KEY_TYPE) X(CKA_ID)            \
  X(CKA_SENSITIVE) X(CKA_ENCRYPT) X(CKA_DECRYPT) X(CKA_WRAP) X(CKA_UNWRAP) X(CKA_SIGN) X(CKA_VERIFY)      \
  X(CKA_MODULUS) X(CKA_MODULUS_BITS) X(CKA_PUBLIC_EXPONENT) X(CKA_VALUE_LEN) X(CKA_EXTRACTABLE)           \
  X(CKM_RSA_PKCS_KEY_PAIR_GEN) X(CKM_RSA_PKCS) X(CKM_RSA_PKCS_OAEP) X(CKM_SHA256_RSA_PKCS) X(CKM_SHA256)  \
  X(CKM_AES_KEY_GEN) X(CKM_AES_ECB) X(CKM_AES_CBC)

// Each expansion ends in its own comma, so the list macro yields a complete initialiser. The cast
// gives every entry one type, whatever type a header gives the constant.
#define WQP11_VALUE(name) static_cast<unsigned long>(name),
#define WQP11_NAME(name) #name,
// This must stay above the p11-kit include. Names are resolved where the list is expanded, so
// below that include the peer's macros would fill this array too and the comparison would hold for
// any values of ours.
constexpr unsigned long kOurs[] = {WQP11_CONSTANTS(WQP11_VALUE)};
// The # operator takes the name as written and does not expand it, so this yields "CKR_OK" and not
// its value.
constexpr const char* kNames[] = {WQP11_CONSTANTS(WQP11_NAME)};

namespace peer {
#include <p11-kit/pkcs11.h>
}
using namespace peer;
// The same list in the same order, so one index means the same constant in kOurs, kNames and
// kTheirs.
constexpr unsigned long kTheirs[] = {WQP11_CONSTANTS(WQP11_VALUE)};

namespace {

// The leading :: finds our own global declaration first, and the using directive is consulted only
// when there is none. Both sides therefore stay distinct although the type names are equal.
#define SAME_OFFSET(ours, theirs, member) \
  EXPECT_EQ(offsetof(::ours, member), offsetof(peer::theirs, member)) << #member

// Sizes show a missing field or different packing: with an 8-byte unsigned long, CK_INFO takes 88
// bytes when naturally aligned and 76 when packed. Two swapped fields of one size leave the total
// unchanged, which is why offsets are compared as well.
TEST(P11LayoutTest, StructuresMatchThePeerHeader) {
  EXPECT_EQ(sizeof(::CK_INFO), sizeof(peer::CK_INFO));
  EXPECT_EQ(sizeof(::CK_SLOT_INFO), sizeof(peer::CK_SLOT_INFO));
  EXPECT_EQ(sizeof(::CK_TOKEN_INFO), sizeof(peer::CK_TOKEN_INFO));
  EXPECT_EQ(sizeof(::CK_SESSION_INFO), sizeof(peer::CK_SESSION_INFO));
  EXPECT_EQ(sizeof(::CK_MECHANISM_INFO), sizeof(peer::CK_MECHANISM_INFO));
  EXPECT_EQ(sizeof(::CK_ATTRIBUTE), sizeof(peer::CK_ATTRIBUTE));
  EXPECT_EQ(sizeof(::CK_MECHANISM), sizeof(peer::CK_MECHANISM));
  EXPECT_EQ(sizeof(::CK_FUNCTION_LIST), sizeof(peer::CK_FUNCTION_LIST));
  SAME_OFFSET(CK_INFO, CK_INFO, libraryDescription);
  SAME_OFFSET(CK_INFO, CK_INFO, libraryVersion);
  SAME_OFFSET(CK_TOKEN_INFO, CK_TOKEN_INFO, serialNumber);
  SAME_OFFSET(CK_TOKEN_INFO, CK_TOKEN_INFO, flags);
  SAME_OFFSET(CK_TOKEN_INFO, CK_TOKEN_INFO, utcTime);
  SAME_OFFSET(CK_SESSION_INFO, CK_SESSION_INFO, state);
  SAME_OFFSET(CK_SLOT_INFO, CK_SLOT_INFO, flags);
}

// Calls go through this table by position, so a misplaced entry would call another function with
// the wrong arguments. A missing entry shifts all that follow: with 8-byte pointers C_Initialize
// sits at 8 and C_GetFunctionList, the fourth, at 32.
TEST(P11LayoutTest, FunctionListEntriesSitWhereThePeerHasThem) {
  SAME_OFFSET(CK_FUNCTION_LIST, CK_FUNCTION_LIST, C_Initialize);
  SAME_OFFSET(CK_FUNCTION_LIST, CK_FUNCTION_LIST, C_GetFunctionList);
  SAME_OFFSET(CK_FUNCTION_LIST, CK_FUNCTION_LIST, C_Login);
  SAME_OFFSET(CK_FUNCTION_LIST, CK_FUNCTION_LIST, C_FindObjectsFinal);
  SAME_OFFSET(CK_FUNCTION_LIST, CK_FUNCTION_LIST, C_SignFinal);
  SAME_OFFSET(CK_FUNCTION_LIST, CK_FUNCTION_LIST, C_SignRecoverInit);
  SAME_OFFSET(CK_FUNCTION_LIST, CK_FUNCTION_LIST, C_VerifyRecover);
  SAME_OFFSET(CK_FUNCTION_LIST, CK_FUNCTION_LIST, C_DecryptVerifyUpdate);
  SAME_OFFSET(CK_FUNCTION_LIST, CK_FUNCTION_LIST, C_GenerateKeyPair);
  SAME_OFFSET(CK_FUNCTION_LIST, CK_FUNCTION_LIST, C_DeriveKey);
  SAME_OFFSET(CK_FUNCTION_LIST, CK_FUNCTION_LIST, C_GetFunctionStatus);
  SAME_OFFSET(CK_FUNCTION_LIST, CK_FUNCTION_LIST, C_WaitForSlotEvent);
}

TEST(P11LayoutTest, ConstantsMatchThePeerHeader) {
  // The loop takes its bound from kOurs alone, so equal sizes keep the reads of kTheirs in range.
  static_assert(sizeof(kOurs) == sizeof(kTheirs));
  for (size_t i = 0; i < sizeof(kOurs) / sizeof(kOurs[0]); ++i) {
    // EXPECT lets the loop go on after a mismatch, so one run names every constant that differs.
    EXPECT_EQ(kOurs[i], kTheirs[i]) << kNames[i];
  }
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, ~0ul);
}

}  // namespace
