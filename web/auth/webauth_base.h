// What every web-authentication object shares: the configured flag, the
// SaveAccess switch, the id, and the stored-configuration plumbing.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include "auth/text_util.h"
#include "foundation/wqreg.h"
#include "foundation/wqstring.h"
#include "web/wqwebauth.h"

namespace wqweb {

// A counted secret (token, protected blob) wiped when it goes.
class SecretBstr {
 public:
  SecretBstr() = default;
  SecretBstr(const SecretBstr&) = delete;
  SecretBstr& operator=(const SecretBstr&) = delete;
  ~SecretBstr() { Reset(); }
  WQBstr Get() const { return p_; }
  bool Present() const { return p_ != nullptr; }
  uint32_t Size() const { return p_ != nullptr ? WQBSTR_ByteLen(p_) : 0; }
  void Reset(WQBstr adopted = nullptr);
  HRESULT CopyFrom(const void* bytes, uint32_t size);
  HRESULT CopyTo(WQBstr* out) const;
  // Hands the string to the caller, who then wipes it.
  WQBstr Release() {
    WQBstr p = p_;
    p_ = nullptr;
    return p;
  }
  WQBstr* Put() {
    Reset();
    return &p_;
  }

 private:
  WQBstr p_ = nullptr;
};

// Writes the values of one configuration into its open key.
class ConfigWriter {
 public:
  explicit ConfigWriter(uint64_t key) : key_{key} {}
  ~ConfigWriter() { WQREG_KeyRelease(&key_); }
  ConfigWriter(const ConfigWriter&) = delete;
  ConfigWriter& operator=(const ConfigWriter&) = delete;
  HRESULT String(const wchar_t* name, const std::wstring& value);  // skipped when empty
  HRESULT Dword(const wchar_t* name, uint32_t value);
  HRESULT Qword(const wchar_t* name, uint64_t value);
  // The protected form of the secret's bytes; skipped for an empty secret.
  HRESULT Protected(const wchar_t* name, const void* bytes, uint32_t size);
  // Bytes stored as they are.
  HRESULT Raw(const wchar_t* name, const void* bytes, uint32_t size) {
    return WQREG_SetBinary(&key_, name, bytes, size);
  }
  // Removes values an earlier save may have left.
  HRESULT Remove(std::initializer_list<const wchar_t*> names);

 private:
  WQRegKey key_;
};

// Reads the values of one configuration; a missing value is reported as
// E_FILE_NOT_FOUND so callers tell it from a real failure.
class ConfigReader {
 public:
  explicit ConfigReader(uint64_t key) : key_{key} {}
  ~ConfigReader() { WQREG_KeyRelease(&key_); }
  ConfigReader(const ConfigReader&) = delete;
  ConfigReader& operator=(const ConfigReader&) = delete;
  HRESULT String(const wchar_t* name, std::wstring* value);
  HRESULT Dword(const wchar_t* name, uint32_t* value);
  HRESULT Qword(const wchar_t* name, uint64_t* value);
  // The opened secret of a protected value, into out (wiped on failure).
  HRESULT Protected(const wchar_t* name, SecretBstr* out);
  // The stored bytes as they are.
  HRESULT Binary(const wchar_t* name, SecretBstr* out);

 private:
  WQRegKey key_;
};

inline bool IsMissing(HRESULT hr) { return hr == E_FILE_NOT_FOUND || hr == E_NOTFOUND; }

// Whether the diagnostic trace is open.
bool TraceOpen();
// A line in the diagnostic trace when it is open.
void Trace(uint32_t level, const wchar_t* format, ...);
// What a trace shows of a server's reply: its first 512 bytes, with every
// byte outside printable ASCII (and the backslash) written as \xHH, and
// "..." when more followed.
std::string TraceExcerpt(const uint8_t* body, uint32_t length);

// The body of the request's last reply, as GetResponseBody hands it; one
// above kMaxParsedReply is wiped and refused with E_INVALID_DATA.
HRESULT ReadReplyBody(iWQHttpRequest* request, uint8_t** body, uint32_t* length);

class CWebAuthBase {
 public:
  virtual ~CWebAuthBase() = default;

 protected:
  HRESULT BaseGetId(GUID* id);
  HRESULT BaseGetSaveAccess(int32_t* saveAccess);
  HRESULT BaseSetSaveAccess(int32_t saveAccess) {
    saveAccess_ = saveAccess;
    return S_OK;
  }
  // Makes or opens the sub-key, runs write, adopts a new id on success and
  // deletes the sub-key on failure.
  HRESULT SaveWith(const std::function<HRESULT(ConfigWriter&)>& write);
  // Checks the configuration exists and opens its key for reading.
  HRESULT OpenForLoad(REFGUID id, uint64_t* key);

  bool configured_ = false;
  int32_t saveAccess_ = 1;
  GUID id_{};
};

// Copies a text to out when it is set; S_OK and nothing written otherwise.
HRESULT CopyIfSet(const std::wstring& value, wchar_t** out);
HRESULT CopyIfSet(const SecretWString& value, wchar_t** out);

}  // namespace wqweb
