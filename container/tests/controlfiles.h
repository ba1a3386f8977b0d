// Control files made in memory for the tests of the control object and the
// mandatory accesses: a crypto access object on the software provider, a
// control file with its content key, the owner's password access and
// certificate accesses for the test certificates.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "access/wqaccadd.h"
#include "container/wqencfile.h"
#include "container/wqyfs.h"
#include "cryptoaccess/wqca.h"
#include "foundation/wqcom.h"
#include "foundation/wqstring.h"
#include "pki/certapi.h"
#include "testenv.h"

namespace containertest {

// A crypto access object on the software provider; the caller releases it.
inline void NewSoftwareCryptoAccess(IWQCA** ca) {
  ASSERT_EQ(WQCA_CreateCryptoAccess(ca), S_OK);
  WQComPtr<IWQCA2> ca2;
  ASSERT_EQ((*ca)->QueryInterface(IWQCA2::kIid, ca2.PutVoid()), S_OK);
  ASSERT_EQ(ca2->Initialize(WQCA_INIT_SOFTWARE), S_OK);
}

// A new control file (format kind 2) with its content key, and its accesses.
inline void NewControlFile(IWQCA* ca, WQComPtr<iEncryptedFile>* file, WQComPtr<iCtlWrappings>* accesses) {
  ASSERT_EQ(WQYFS_CreateEncryptedFile(file->Put()), S_OK);
  ASSERT_EQ((*file)->Init(2), S_OK);
  ASSERT_EQ((*file)->GenerateContentKey(ca, 1), S_OK);
  ASSERT_EQ((*file)->GetWrappings(accesses->Put()), S_OK);
}

// The owner's password access, wrapping key.
inline void AddOwnerAccess(IWQCA* ca, iCtlWrappings* accesses, iEncryptionKey* key, uint8_t id[16]) {
  WQBstr label = WQBSTR_Alloc(L"owner");
  WQBstr password = WQBSTR_Alloc(L"Owner-Pass-2024!x");
  const HRESULT hr = WQACC_AddPasswordAccess(ca, accesses, key, label, 0, password, 0, 0, id);
  WQBSTR_Free(label);
  WQBSTR_Free(password);
  ASSERT_EQ(hr, S_OK);
}

// A certificate access for one of the test certificates
// (access/tests/data/certs/<name>.der), wrapping key.
inline void AddTestCertificateAccess(IWQCA* ca, iCtlWrappings* accesses, iEncryptionKey* key, const std::string& name,
                                     uint32_t flags, uint8_t id[16]) {
  const std::string der = vyrtest::ReadFile(vyrtest::SourceDir() + "/access/tests/data/certs/" + name + ".der");
  WQBstr cert = WQBSTR_AllocBytes(der.data(), static_cast<uint32_t>(der.size()));
  WQComPtr<iCertApi> api;
  ASSERT_EQ(CCertApi::CreateInstance(api.Put()), S_OK);
  ASSERT_EQ(api->SetData(&cert), S_OK);
  ASSERT_EQ(api->Decode(), S_OK);
  WQBstr modulus = nullptr, exponent = nullptr, subject = nullptr;
  ASSERT_EQ(api->GetRsaPublicKey(&modulus, &exponent), S_OK);
  ASSERT_EQ(api->GetSubjectName(&subject), S_OK);
  const HRESULT hr = WQACC_AddCertificateAccess(ca, accesses, key, modulus, exponent, cert, subject, flags, id);
  for (WQBstr x : {cert, modulus, exponent, subject}) {
    WQBSTR_Free(x);
  }
  ASSERT_EQ(hr, S_OK);
}

}  // namespace containertest
