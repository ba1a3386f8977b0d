#pragma once

// New password accesses take the key-derivation rounds of a policy the
// product fixes, and a change of the password keeps the rounds its record
// holds: tests that open a container many times give the record few rounds
// and set the password again.

#include <gtest/gtest.h>

#include "access/wqaccadd.h"
#include "access/wqwrap.h"
#include "container/wqvyr.h"
#include "handle/handle_util.h"
#include "yfs_test.h"

namespace yfstest {

inline void SetPasswordRounds(WQVyrHandle h, const uint8_t id[16], const wchar_t* label, const wchar_t* password,
                              uint32_t rounds) {
  WQComPtr<IUnknown> unknown;
  WQComPtr<IWQCA> ca;
  WQComPtr<iEncryptionKey> key;
  WQComPtr<iCtlWrappings> accesses;
  WQComPtr<iCtlWrapping> access;
  WQComPtr<iCtlWrappingPwd> pwd;
  ASSERT_EQ(WQVYR_GetCryptoAccess(h, unknown.Put()), S_OK);
  ASSERT_EQ(unknown.As(&ca), S_OK);
  ASSERT_EQ(WQVYR_GetContainerKey(h, key.Put()), S_OK);
  ASSERT_EQ(WQVYR_CloneWrappings(h, accesses.Put()), S_OK);
  ASSERT_EQ(accesses->FindById(id, access.Put(), nullptr), S_OK);
  ASSERT_EQ(access->QueryInterface(IID_iCtlWrappingPwd, pwd.PutVoid()), S_OK);
  WQPwdAccessRecord record{};
  ASSERT_EQ(pwd->GetRecord(&record), S_OK);
  record.wrapIterations = record.verifierIterations = rounds;
  const HRESULT set = pwd->SetFromRecord(&record);
  WQACC_FreePwdAccessRecord(&record);
  ASSERT_EQ(set, S_OK);
  Bstr labelText(label), passwordText(password);
  ASSERT_EQ(WQACC_ChangePasswordAccess(ca.Get(), accesses.Get(), key.Get(), labelText.p, 0, passwordText.p, 0, 0,
                                       nullptr),
            S_OK);
  ASSERT_EQ(WQVYR_SetWrappings(h, accesses.Get()), S_OK);
}

}  // namespace yfstest
