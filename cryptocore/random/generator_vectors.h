// Known-answer vector lists of the built-in generators (null-terminated).
#pragma once

#include "cryptocore/wqcc.h"

namespace wqcc {

extern const WQCC_GeneratorKat* const kHashSha256Kats[];
extern const WQCC_GeneratorKat* const kHashSha512Kats[];
extern const WQCC_GeneratorKat* const kHmacSha256Kats[];
extern const WQCC_GeneratorKat* const kHmacSha512Kats[];
extern const WQCC_GeneratorKat* const kCtrAes256DfKats[];

}  // namespace wqcc
