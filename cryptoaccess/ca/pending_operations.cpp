// Operations of the interface family that need key searches or token
// libraries, none of which this build carries yet: each answers E_NOTIMPL.
#include "ca/wqca_object.h"

HRESULT CWQCA::FindKeys(const WQAccessDescription*, uint32_t, WQCAKeyInfo*) { return E_NOTIMPL; }
HRESULT CWQCA::AddContainerKey(const wchar_t*, void*, void*, const WQBstr, const uint8_t*, const WQBstr, uint64_t*) {
  return E_NOTIMPL;
}
HRESULT CWQCA::FindKeysAmong(const WQAccessDescription*, uint32_t, const uint64_t*, uint32_t, WQCAKeyInfo*) {
  return E_NOTIMPL;
}
HRESULT CWQCA::FindKeysEx(const WQAccessDescription*, uint32_t, const uint64_t*, uint32_t, uint32_t, uint32_t,
                          WQCAKeyInfo*) {
  return E_NOTIMPL;
}
HRESULT CWQCA::FindKeysFull(const WQAccessDescription*, uint32_t, const uint64_t*, uint32_t, uint32_t, uint32_t,
                            WQCAKeyInfo*) {
  return E_NOTIMPL;
}
HRESULT CWQCA::GetContainerKeyInfo(uint64_t, WQCAKeyDescription*) { return E_NOTIMPL; }
HRESULT CWQCA::LoadPlatformContainerKeys(uint64_t, void*, void*, uint32_t, void*) { return E_NOTIMPL; }
