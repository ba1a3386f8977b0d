// Result-code mappings and diagnostic names.
#include <glib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "foundation/wqdiag.h"
#include "foundation/wqresult.h"

namespace {

struct CodeName {
  uint32_t code;
  const char* name;
};

// Every named code, sorted by value for a binary search. Built from the one
// list of codes, so a name cannot drift from its value.
constexpr auto kResultNames = [] {
  std::array<CodeName, 0
#define WQ_COUNT_RESULT(name, value) +1
                                 WQ_RESULT_CODES(WQ_COUNT_RESULT)
#undef WQ_COUNT_RESULT
             >
      names{{
#define WQ_NAME_RESULT(name, value) {value, #name},
          WQ_RESULT_CODES(WQ_NAME_RESULT)
#undef WQ_NAME_RESULT
      }};
  std::sort(names.begin(), names.end(),
            [](const CodeName& a, const CodeName& b) { return a.code < b.code; });
  return names;
}();

constexpr bool HasDistinctCodes() {
  for (size_t i = 1; i < kResultNames.size(); ++i) {
    if (kResultNames[i - 1].code == kResultNames[i].code) {
      return false;
    }
  }
  return true;
}
static_assert(HasDistinctCodes(), "two result names share one code");

// HTTP statuses with their reason words; the flag says whether the status
// also has a success name (306 has only a failure name).
#define WQ_HTTP_STATUSES(X)                           \
  X(100, CONTINUE, true)                              \
  X(101, SWITCHING_PROTOCOLS, true)                   \
  X(200, OK, true)                                    \
  X(201, CREATED, true)                               \
  X(202, ACCEPTED, true)                              \
  X(203, NON_AUTHORITATIVE_INFORMATION, true)         \
  X(204, NO_CONTENT, true)                            \
  X(205, RESET_CONTENT, true)                         \
  X(206, PARTIAL_CONTENT, true)                       \
  X(300, MULTIPLE_CHOICES, true)                      \
  X(301, MOVED_PERMANENTLY, true)                     \
  X(302, FOUND, true)                                 \
  X(303, SEE_OTHER, true)                             \
  X(304, NOT_MODIFIED, true)                          \
  X(305, USE_PROXY, true)                             \
  X(306, UNUSED_CODE, false)                          \
  X(307, TEMPORARY_REDIRECT, true)                    \
  X(400, BAD_REQUEST, false)                          \
  X(401, UNAUTHORIZED, false)                         \
  X(402, PAYMENT_REQUIRED, false)                     \
  X(403, FORBIDDEN, false)                            \
  X(404, NOT_FOUND, false)                            \
  X(405, METHOD_NOT_ALLOWED, false)                   \
  X(406, NOT_ACCEPTABLE, false)                       \
  X(407, PROXY_AUTHENTICATION_REQUIRED, false)        \
  X(408, REQUEST_TIMEOUT, false)                      \
  X(409, CONFLICT, false)                             \
  X(410, GONE, false)                                 \
  X(411, LENGTH_REQUIRED, false)                      \
  X(412, PRECONDITION_FAILED, false)                  \
  X(413, REQUEST_ENTITY_TOO_LARGE, false)             \
  X(414, REQUEST_URI_TOO_LONG, false)                 \
  X(415, UNSUPPORTED_MEDIA_TYPE, false)               \
  X(416, REQUESTED_RANGE_NOT_SATISFIABLE, false)      \
  X(417, EXPECTATION_FAILED, false)                   \
  X(423, RESOURCE_LOCKED, false)                      \
  X(500, INTERNAL_SERVER_ERROR, false)                \
  X(501, NOT_IMPLEMENTED, false)                      \
  X(502, BAD_GATEWAY, false)                          \
  X(503, SERVICE_UNAVAILABLE, false)                  \
  X(504, GATEWAY_TIMEOUT, false)                      \
  X(505, HTTP_VERSION_NOT_SUPPORTED, false)

// The status's decimal digits as hexadecimal digits (404 -> 0x404).
constexpr uint32_t HttpDigits(uint32_t status) {
  return (status / 100) << 8 | (status / 10 % 10) << 4 | status % 10;
}

struct HttpName {
  uint32_t digits;
  const char* success;  // NULL when the status has no success name
  const char* failure;
};

constexpr HttpName kHttpNames[] = {
#define WQ_HTTP_NAME(status, words, hasSuccess) \
  {HttpDigits(status), hasSuccess ? "S_HTTP_" #status "_" #words : nullptr, "E_HTTP_" #status "_" #words},
    WQ_HTTP_STATUSES(WQ_HTTP_NAME)
#undef WQ_HTTP_NAME
};

// Fallback texts of unknown values, one per operation and thread, so two
// threads tracing at once do not garble each other's names.
const char* FormatUnknown(char* text, size_t size, uint32_t value) {
  snprintf(text, size, "0x%08X [!!!]", value);
  return text;
}

struct ErrnoCode {
  int err;
  uint32_t code;
};

// errno values with a fixed code; the first entry for a code is also the
// value that code maps back to.
constexpr ErrnoCode kErrnoCodes[] = {
    {EPERM, 0x80610001u},     {ENOENT, 0x80070002u}, {E2BIG, 0x800700EAu},
    {ENOMEM, 0x8007000Eu},    {EACCES, 0x80070005u}, {EFAULT, 0x80004003u},
    {EBUSY, 0x800700AAu},     {EEXIST, 0x80070050u}, {EXDEV, 0x80610004u},
    {EISDIR, 0x80610002u},    {EINVAL, 0x80070057u}, {ENOTEMPTY, 0x80070091u},
    {ETIMEDOUT, 0x800705B4u}, {ESRCH, 0x80610005u},
};

constexpr uint32_t kFacility61 = 0x61;

uint32_t FacilityOf(uint32_t code) { return (code >> 16) & 0x1FFF; }

}  // namespace

HRESULT WQHR_FromErrno(int err) {
  if (err == 0) {
    return S_OK;
  }
  for (const ErrnoCode& e : kErrnoCodes) {
    if (e.err == err) {
      return static_cast<HRESULT>(e.code);
    }
  }
  return static_cast<HRESULT>(0x80610000u + (static_cast<uint32_t>(err) & 0xFFFFu));
}

HRESULT WQHR_FromNegErrno(int negErr) {
  // Negating INT_MIN is undefined; its low 16 bits are 0 either way.
  return WQHR_FromErrno(negErr == INT32_MIN ? negErr : -negErr);
}

int WQHR_ToErrno(HRESULT hr) {
  uint32_t code = static_cast<uint32_t>(hr);
  if (code == 0) {
    return 0;
  }
  for (const ErrnoCode& e : kErrnoCodes) {
    // ESRCH shares its code with EIO, which keeps it.
    if (e.code == code && e.err != ESRCH) {
      return e.err;
    }
  }
  if (FacilityOf(code) == kFacility61) {
    return static_cast<int16_t>(code & 0xFFFFu);
  }
  return static_cast<int>(code & 0x7FFFFFFFu);
}

int WQHR_ToNegErrno(HRESULT hr) { return -WQHR_ToErrno(hr); }

HRESULT WQHR_FromCode63(uint32_t value) {
  return static_cast<HRESULT>(0x80630000u + (value & 0xFFFFu));
}

HRESULT WQHR_FromGErrorCode(uint32_t domain, int code) {
  if (domain == G_FILE_ERROR) {
    switch (code) {
      case G_FILE_ERROR_EXIST: return E_FILE_EXISTS;
      case G_FILE_ERROR_ACCES: return E_DENIED;
      case G_FILE_ERROR_NAMETOOLONG: return E_INVALID_NAME;
      case G_FILE_ERROR_NOENT: return E_FILE_NOT_FOUND;
      case G_FILE_ERROR_NXIO: return E_BAD_PATHNAME;
      case G_FILE_ERROR_TXTBSY: return E_SHARING_VIOLATION;
      case G_FILE_ERROR_NOSPC: return E_DISK_FULL;
      case G_FILE_ERROR_INVAL: return E_INVALIDARG;
      case G_FILE_ERROR_PERM: return E_DENIED;
      case G_FILE_ERROR_NOSYS: return E_NOTIMPL;
      default: break;
    }
  }
  return static_cast<HRESULT>(0x80600000u + (static_cast<uint32_t>(code) & 0xFFFFu));
}

HRESULT WQHR_FromGError(const GError* error) {
  if (error == nullptr) {
    return E_FAIL;
  }
  return WQHR_FromGErrorCode(error->domain, error->code);
}

const char* WQDIAG_ResultName(HRESULT hr) {
  uint32_t code = static_cast<uint32_t>(hr);
  auto it = std::lower_bound(kResultNames.begin(), kResultNames.end(), code,
                             [](const CodeName& n, uint32_t c) { return n.code < c; });
  if (it != kResultNames.end() && it->code == code) {
    return it->name;
  }
  static thread_local char text[20];
  return FormatUnknown(text, sizeof text, code);
}

const char* WQDIAG_HttpResultName(HRESULT hr) {
  uint32_t code = static_cast<uint32_t>(hr);
  if (FacilityOf(code) == 0x77 && (code & 0x6000F000u) == 0) {
    bool failure = (code & 0x80000000u) != 0;
    for (const HttpName& n : kHttpNames) {
      if (n.digits == (code & 0xFFFu)) {
        const char* name = failure ? n.failure : n.success;
        if (name != nullptr) {
          return name;
        }
        break;
      }
    }
  }
  static thread_local char text[20];
  return FormatUnknown(text, sizeof text, code);
}

const char* WQDIAG_ErrnoName(int err) {
  switch (err) {
    case ENOENT: return "ENOENT";
    case E2BIG: return "E2BIG";
    case ENOMEM: return "ENOMEM";
    case EACCES: return "EACCES";
    case EFAULT: return "EFAULT";
    case EBUSY: return "EBUSY";
    case EEXIST: return "EEXIST";
    case EINVAL: return "EINVAL";
    case ENOTEMPTY: return "ENOTEMPTY";
    default: break;
  }
  static thread_local char text[20];
  return FormatUnknown(text, sizeof text, static_cast<uint32_t>(err));
}

const char* WQDIAG_BoolName(int value) {
  if (value == 0) {
    return "FALSE";
  }
  if (value == 1) {
    return "TRUE";
  }
  static thread_local char text[18];
  snprintf(text, sizeof text, "TRUE(%d)", value);
  return text;
}
