// The product's policy rows with the algorithm policies it fixes made
// settable, so tests can choose other values through overrides.
#pragma once

#include <vector>

#include "access/wqaccalg.h"
#include "policy/policies.h"

namespace accesstest {

inline const WQPolicyValueRow* SettableAlgorithmRows() {
  static std::vector<WQPolicyValueRow> rows = [] {
    std::vector<WQPolicyValueRow> r(WQPOL_ProductValueRows(), WQPOL_ProductValueRows() + kWQPolicyRowCount);
    for (uint32_t index : {kWQPolicyEncryptionAlgorithm, kWQPolicyEncryptionKeySize, kWQPolicyHashAlgorithm,
                           kWQPolicyEnableCTSModeForVyr, kWQPolicySignatureMechanism, 59u, 60u, 61u}) {
      r[index].flags &= ~kWQPolicyFixed;
    }
    return r;
  }();
  return rows.data();
}

}  // namespace accesstest
