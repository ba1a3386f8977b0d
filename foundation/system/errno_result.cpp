#include "system/errno_result.h"

#include "foundation/wqdiag.h"

HRESULT WQSYS_ErrnoResult(int err) {
  HRESULT hr = WQHR_FromErrno(err);
  return hr == S_OK ? E_FAIL : hr;
}
