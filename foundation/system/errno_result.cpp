#include "system/errno_result.h"

HRESULT WQSYS_ErrnoResult(int err) {
  if (err == 0) {
    return E_FAIL;
  }
  // Interim mapping until the shared errno table is available.
  switch (err) {
    case ENOENT: return E_FILE_NOT_FOUND;
    case EACCES: return E_DENIED;
    case ENOMEM: return E_OUTOFMEMORY;
    case EEXIST: return E_FILE_EXISTS;
    case EINVAL: return E_INVALIDARG;
    case EPERM: return E_NOT_PERMITTED;
    case EISDIR: return E_IS_DIRECTORY;
    case ETIMEDOUT: return E_TIMEOUT;
    default: return static_cast<HRESULT>(0x80610000u | (static_cast<unsigned>(err) & 0xFFFFu));
  }
}
