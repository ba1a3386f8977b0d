// Operations of the interface family that need key files, password keys,
// key generation and wrapping, key searches or token libraries, none of
// which this build carries yet: each answers E_NOTIMPL.
#include "ca/wqca_object.h"

HRESULT CWQCA::FindKeys(const WQAccessDescription*, uint32_t, WQCAKeyInfo*) { return E_NOTIMPL; }
HRESULT CWQCA::UnwrapKeyWithPrivateKey(uint64_t, uint32_t, const WQBstr, uint32_t, uint32_t, uint64_t, uint64_t*) {
  return E_NOTIMPL;
}
HRESULT CWQCA::UnwrapKeyWithPassword(uint64_t, uint32_t, const WQBstr, uint32_t, uint32_t, const WQBstr, uint32_t,
                                     uint32_t, uint64_t*) {
  return E_NOTIMPL;
}
HRESULT CWQCA::AddKeyByHandle(const WQBstr, uint64_t, uint32_t, uint32_t, const WQBstr, const WQBstr, uint32_t,
                              const uint8_t*, uint64_t*) {
  return E_NOTIMPL;
}
HRESULT CWQCA::AddPasswordKey(const WQBstr, const WQBstr, uint32_t, uint32_t, const WQBstr, const WQBstr, uint32_t,
                              const uint8_t*, uint64_t*) {
  return E_NOTIMPL;
}
HRESULT CWQCA::LoadKeyFileForPrivateUse(const WQBstr, const WQBstr, uint64_t**, uint32_t*) { return E_NOTIMPL; }
HRESULT CWQCA::LoadKeyFile(const WQBstr, void*, const WQBstr, uint64_t**, uint32_t*, WQBstr**, WQBstr**) {
  return E_NOTIMPL;
}
HRESULT CWQCA::GetTokenSlots(uint64_t**, uint32_t*) { return E_NOTIMPL; }
HRESULT CWQCA::GetTokens(WQCATokenInfo**, uint32_t*) { return E_NOTIMPL; }
HRESULT CWQCA::GetTokenInfo(uint64_t, WQCATokenInfo*) { return E_NOTIMPL; }
HRESULT CWQCA::LoginToken(uint64_t, const WQBstr) { return E_NOTIMPL; }
HRESULT CWQCA::LoadTokenKeysForPrivateUse(uint64_t, uint64_t**, uint32_t*) { return E_NOTIMPL; }
HRESULT CWQCA::LoadTokenKeys(uint64_t, uint64_t**, uint32_t*, WQBstr**, WQBstr**) { return E_NOTIMPL; }
HRESULT CWQCA::AddContainerKey(const wchar_t*, void*, void*, const WQBstr, const uint8_t*, const WQBstr, uint64_t*) {
  return E_NOTIMPL;
}
HRESULT CWQCA::ImportEncryptedRsaKey(uint32_t, const WQBstr, uint64_t, const WQBstr, uint64_t*) { return E_NOTIMPL; }
HRESULT CWQCA::GenerateSecretKey(uint32_t, uint32_t, uint64_t*) { return E_NOTIMPL; }
HRESULT CWQCA::GenerateRsaKeyPair(uint32_t, const WQBstr, uint32_t, const WQBstr, uint64_t, WQBstr*, WQBstr*,
                                  uint8_t*) {
  return E_NOTIMPL;
}
HRESULT CWQCA::DeriveBytesFromPassword(uint64_t, uint32_t, const WQBstr, uint32_t, uint32_t, WQBstr*) {
  return E_NOTIMPL;
}
HRESULT CWQCA::VerifyPassword(uint64_t, uint32_t, const WQBstr, uint32_t, const WQBstr) { return E_NOTIMPL; }
HRESULT CWQCA::WrapKeyWithPassword(uint64_t, uint64_t, uint32_t, const WQBstr, uint32_t, uint32_t, WQBstr*) {
  return E_NOTIMPL;
}
HRESULT CWQCA::WrapKeyWithPublicKey(uint64_t, uint64_t, uint32_t, WQBstr*) { return E_NOTIMPL; }
HRESULT CWQCA::WrapKeyWithRawPublicKey(uint64_t, uint32_t, const WQBstr, const WQBstr, WQBstr*) { return E_NOTIMPL; }
HRESULT CWQCA::FindKeysAmong(const WQAccessDescription*, uint32_t, const uint64_t*, uint32_t, WQCAKeyInfo*) {
  return E_NOTIMPL;
}
HRESULT CWQCA::GetTokenLibraries(WQCATokenLibraryInfo**, uint32_t*) { return E_NOTIMPL; }
HRESULT CWQCA::CheckKeyFilePassword(const WQBstr, void*, const WQBstr, WQBstr**, uint32_t*) { return E_NOTIMPL; }
HRESULT CWQCA::FindKeysEx(const WQAccessDescription*, uint32_t, const uint64_t*, uint32_t, uint32_t, uint32_t,
                          WQCAKeyInfo*) {
  return E_NOTIMPL;
}
HRESULT CWQCA::CheckTokenKeyPresent(uint64_t, uint32_t) { return E_NOTIMPL; }
HRESULT CWQCA::DeriveKeyFromPassword(uint64_t, uint32_t, const WQBstr, uint32_t, uint32_t, uint32_t, uint32_t,
                                     WQBstr*, uint64_t*) {
  return E_NOTIMPL;
}
HRESULT CWQCA::FindKeysFull(const WQAccessDescription*, uint32_t, const uint64_t*, uint32_t, uint32_t, uint32_t,
                            WQCAKeyInfo*) {
  return E_NOTIMPL;
}
HRESULT CWQCA::CheckKeyLength(uint32_t, uint32_t, uint32_t*, uint32_t*) { return E_NOTIMPL; }
HRESULT CWQCA::GetTokenObjectHandle(uint64_t, uint64_t*) { return E_NOTIMPL; }
HRESULT CWQCA::GetContainerKeyInfo(uint64_t, WQCAKeyDescription*) { return E_NOTIMPL; }
HRESULT CWQCA::GenerateKeyWithIv(uint32_t, uint32_t, const uint8_t*, uint64_t*, WQBstr*) { return E_NOTIMPL; }
HRESULT CWQCA::ReloadTokenLibraries() { return E_NOTIMPL; }
HRESULT CWQCA::ImportKeyPair(const WQBstr, const WQBstr, int32_t, uint64_t*) { return E_NOTIMPL; }
HRESULT CWQCA::GenerateKeyWithValue(uint32_t, uint32_t, const uint8_t*, uint64_t*, WQBstr*, WQBstr*) {
  return E_NOTIMPL;
}
HRESULT CWQCA::ImportKey(uint32_t, const uint8_t*, const WQBstr, uint64_t*) { return E_NOTIMPL; }
HRESULT CWQCA::GenerateMacKey(uint32_t, uint32_t, const uint8_t*, uint64_t*) { return E_NOTIMPL; }
HRESULT CWQCA::WrapKey(uint64_t, uint64_t, uint32_t, WQBstr*, WQBstr*) { return E_NOTIMPL; }
HRESULT CWQCA::UnwrapKey(uint64_t, uint32_t, const WQBstr, const WQBstr, uint32_t, const uint8_t*, uint64_t*) {
  return E_NOTIMPL;
}
HRESULT CWQCA::GenerateKeyWithValueEx(uint32_t, uint32_t, const uint8_t*, uint32_t, uint64_t*, WQBstr*, WQBstr*) {
  return E_NOTIMPL;
}
HRESULT CWQCA::GetTokenCertificates(uint64_t, WQBstr**, uint32_t*) { return E_NOTIMPL; }
HRESULT CWQCA::LoadPlatformContainerKeys(uint64_t, void*, void*, uint32_t, void*) { return E_NOTIMPL; }
HRESULT CWQCA::GetTokenLibraryInfo(uint32_t, WQCATokenLibraryInfo**) { return E_NOTIMPL; }
HRESULT CWQCA::OpenKeyFile(const WQBstr, const WQBstr, void**) { return E_NOTIMPL; }
