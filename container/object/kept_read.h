// An open told that an unlock follows keeps the directory its pass read for
// the whole-file seal's read; this lets that copy go when no such read comes
// (or the read is over).
#pragma once

#include "cfstorage/stginterfaces.h"
#include "foundation/wqcom.h"

namespace yfskept {

inline void EndKeptRead(IStorage* root) {
  WQComPtr<IWQCFSEQUENTIALSTORAGE> seq;
  if (root != nullptr && SUCCEEDED(root->QueryInterface(IWQCFSEQUENTIALSTORAGE::kIid, seq.PutVoid()))) {
    seq->EndSequential();
  }
}

}  // namespace yfskept
