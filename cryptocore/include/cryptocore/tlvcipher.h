// The crypto core's side of protected tagged records: the table through
// which the foundation reaches AES in CBC-stream mode and the random
// generator. The program registers it at start-up:
//   WQTLV_SetRecordCipher(WQCC_GetTlvRecordCipher());
#pragma once

#include "foundation/wqtlv.h"

const WQTlvRecordCipher* WQCC_GetTlvRecordCipher();
