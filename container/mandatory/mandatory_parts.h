// What applying one mandatory item and the manager share: the accesses of
// an access file or of the certificates of a certificate file, each
// replacing the access of the same id.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/wqcom.h"
#include "foundation/wqstring.h"
#include "foundation/wqtypes.h"

struct IWQCA;
struct iAccessFile;
struct iCertApi;
struct iCtlWrappings;
struct iEncryptionKey;

namespace mandatory {

struct Bstr {
  WQBstr p = nullptr;
  Bstr() = default;
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  Bstr(Bstr&& other) noexcept : p(other.p) { other.p = nullptr; }
  Bstr& operator=(Bstr&& other) noexcept {
    std::swap(p, other.p);
    return *this;
  }
  ~Bstr() { WQBSTR_Free(p); }
};

// One certificate of a certificate file, as its access needs it.
struct Certificate {
  Bstr modulus;
  Bstr exponent;
  Bstr der;
  Bstr subject;
  uint8_t id[16] = {};
};

// The text after the last '/', the whole text without one.
const wchar_t* LastComponent(const wchar_t* path);

// Removes the wrapping with that id, when there is one.
void RemoveById(iCtlWrappings* wrappings, const uint8_t id[16]);

// The access-file access under fileName, with the item's flags less the
// recovery and administrator bits; one already there counts as added.
HRESULT AddAccessFile(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, iAccessFile* file,
                      const WQBstr fileName, uint32_t itemFlags);

// Key, encoded certificate, subject and access id of each certificate read
// from a file.
HRESULT DescribeCertificates(iCertApi** certs, WQBstr* ders, uint32_t count, std::vector<Certificate>* out);

// The certificate access with the item's flags; one already there counts as
// added.
HRESULT AddCertificate(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, const Certificate& cert,
                       uint32_t itemFlags);

}  // namespace mandatory
