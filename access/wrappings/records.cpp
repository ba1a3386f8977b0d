// Release and copy of the access records.
#include <cstdlib>
#include <cstring>

#include "access/wqwrap.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "wrappings/wrapping_util.h"

namespace wqwrap {

// Copies and releases the access records, whose strings each record owns by itself. A copy starts
// as a plain structure assignment, after which CopyBstr replaces every borrowed pointer with a new
// string or null. Release functions free the strings, wiping the sensitive ones, and zero the
// record so that it can be released again or reused. CopyBstr overwrites its target without
// freeing it, which the record copies depend on.
bool CopyBstr(const WQBstr source, WQBstr* target) {
  *target = nullptr;
  // A null source is a successful copy, so a false result means that allocation failed.
  if (source == nullptr) {
    return true;
  }
  *target = WQBSTR_AllocBytes(source, WQBSTR_ByteLen(source));
  return *target != nullptr;
}

HRESULT ReplaceBstr(WQBstr* target, const wchar_t* text) {
  WQBstr copy = nullptr;
  // The copy is made before the old string is freed, so a failure leaves the target unchanged and
  // text may point into the old string. Null text sets the target to null.
  if (text != nullptr) {
    copy = WQBSTR_Alloc(text);
    if (copy == nullptr) {
      return E_OUTOFMEMORY;
    }
  }
  WQBSTR_Free(*target);
  *target = copy;
  return S_OK;
}

}  // namespace wqwrap

using wqwrap::CopyBstr;

void WQACC_ClearAccessRecord(WQAccessDescription* record) {
  if (record == nullptr) {
    return;
  }
  for (WQBstr text : {record->label, record->sourcePath, record->accessFileName}) {
    WQBSTR_Free(text);
  }
  // The verifier of a password access is derived from the password.
  for (WQBstr bytes : {record->checkValue, record->checkSalt, record->certificate, record->accessFileKey}) {
    WQACC_WipeFreeBstr(bytes);
  }
  memset(record, 0, sizeof *record);
}

void WQACC_FreeAccessRecords(WQAccessDescription* records, uint32_t count) {
  if (records == nullptr || count == 0) {
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    WQACC_ClearAccessRecord(&records[i]);
  }
  // The array itself must come from malloc or a matching allocator.
  free(records);
}

HRESULT WQACC_CopyAccessRecord(WQAccessDescription* destination, const WQAccessDescription* source) {
  if (destination == nullptr || source == nullptr) {
    return E_POINTER;
  }
  *destination = *source;
  bool ok = CopyBstr(source->label, &destination->label);
  // CopyBstr stands before "&& ok" so that it runs even after an earlier failure. With the order
  // reversed, one failed copy would skip the rest and leave the source's pointers in the
  // destination, to be freed twice later.
  ok = CopyBstr(source->sourcePath, &destination->sourcePath) && ok;
  ok = CopyBstr(source->checkValue, &destination->checkValue) && ok;
  ok = CopyBstr(source->checkSalt, &destination->checkSalt) && ok;
  ok = CopyBstr(source->certificate, &destination->certificate) && ok;
  ok = CopyBstr(source->accessFileName, &destination->accessFileName) && ok;
  ok = CopyBstr(source->accessFileKey, &destination->accessFileKey) && ok;
  // A failed copy is not released here, unlike in the other copy functions. The destination then
  // holds its own copies or nulls, and the caller can pass it to WQACC_ClearAccessRecord.
  return ok ? S_OK : E_OUTOFMEMORY;
}

void WQACC_FreePwdAccessRecord(WQPwdAccessRecord* record) {
  if (record == nullptr) {
    return;
  }
  WQBSTR_Free(record->label);
  for (WQBstr bytes : {record->wrappedKey, record->wrapSalt, record->verifier, record->verifierSalt}) {
    WQACC_WipeFreeBstr(bytes);
  }
  memset(record, 0, sizeof *record);
}

HRESULT WQACC_CopyPwdAccessRecord(WQPwdAccessRecord* destination, const WQPwdAccessRecord* source) {
  if (destination == nullptr || source == nullptr) {
    return E_POINTER;
  }
  *destination = *source;
  bool ok = CopyBstr(source->label, &destination->label);
  ok = CopyBstr(source->wrappedKey, &destination->wrappedKey) && ok;
  ok = CopyBstr(source->wrapSalt, &destination->wrapSalt) && ok;
  ok = CopyBstr(source->verifier, &destination->verifier) && ok;
  ok = CopyBstr(source->verifierSalt, &destination->verifierSalt) && ok;
  if (!ok) {
    // By now no pointer is shared with the source, so releasing the partial copy cannot touch the
    // source's strings.
    WQACC_FreePwdAccessRecord(destination);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void WQACC_FreeRsaAccessRecord(WQRsaAccessRecord* record) {
  if (record == nullptr) {
    return;
  }
  WQBSTR_Free(record->label);
  WQBSTR_Free(record->certificate);
  for (WQBstr bytes : {record->wrappedKey, record->proofChallenge, record->proofValue}) {
    WQACC_WipeFreeBstr(bytes);
  }
  memset(record, 0, sizeof *record);
}

HRESULT WQACC_CopyRsaAccessRecord(WQRsaAccessRecord* destination, const WQRsaAccessRecord* source) {
  if (destination == nullptr || source == nullptr) {
    return E_POINTER;
  }
  *destination = *source;
  // The certificate is copied below only when it is not empty, so the borrowed pointer must be
  // dropped first or both records would free it.
  destination->certificate = nullptr;
  bool ok = CopyBstr(source->label, &destination->label);
  if (source->wrappedKey != nullptr) {
    ok = CopyBstr(source->wrappedKey, &destination->wrappedKey) && ok;
  } else {
    // A missing wrapped key becomes an empty string, so after success this field is not null in
    // the copy even if it was null in the source.
    destination->wrappedKey = WQBSTR_AllocBytes(nullptr, 0);
    ok = destination->wrappedKey != nullptr && ok;
  }
  if (WQBSTR_ByteLen(source->certificate) != 0) {
    ok = CopyBstr(source->certificate, &destination->certificate) && ok;
  }
  ok = CopyBstr(source->proofChallenge, &destination->proofChallenge) && ok;
  ok = CopyBstr(source->proofValue, &destination->proofValue) && ok;
  if (!ok) {
    WQACC_FreeRsaAccessRecord(destination);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void WQACC_FreeIndAccessRecord(WQIndAccessRecord* record) {
  if (record == nullptr) {
    return;
  }
  WQBSTR_Free(record->label);
  WQBSTR_Free(record->accessFileName);
  WQBSTR_Free(record->accessFileKey);
  // These are wiped before being freed, while the label, file name and accessFileKey above are
  // freed directly.
  for (WQBstr bytes : {record->wrappedKey, record->proofChallenge, record->proofValue}) {
    WQACC_WipeFreeBstr(bytes);
  }
  memset(record, 0, sizeof *record);
}

HRESULT WQACC_CopyIndAccessRecord(WQIndAccessRecord* destination, const WQIndAccessRecord* source) {
  if (destination == nullptr || source == nullptr) {
    return E_POINTER;
  }
  *destination = *source;
  // As in the other copies, every CopyBstr call must run, since the release below would otherwise
  // free strings that still belong to the source.
  bool ok = CopyBstr(source->label, &destination->label);
  ok = CopyBstr(source->wrappedKey, &destination->wrappedKey) && ok;
  ok = CopyBstr(source->accessFileKey, &destination->accessFileKey) && ok;
  ok = CopyBstr(source->accessFileName, &destination->accessFileName) && ok;
  ok = CopyBstr(source->proofChallenge, &destination->proofChallenge) && ok;
  ok = CopyBstr(source->proofValue, &destination->proofValue) && ok;
  if (!ok) {
    WQACC_FreeIndAccessRecord(destination);
    return E_OUTOFMEMORY;
  }
  return S_OK;
}
