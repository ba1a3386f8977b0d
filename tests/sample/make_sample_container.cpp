// Writes the sample container OUT/sample.vyr with a few entries, a password
// access, a certificate access and an access-file access to OUT/sample.yaf
// (itself opened by a password), from the labels, passwords and certificate
// in DATA. Runs with the product layer of vyrcmd, inside the sandbox that
// gives it the sample's record-protection key. With "hidden", the container
// and the access file each get one more password access, "hidden" (the
// desk password), marked to be left out of counts and listings. With
// "labels", the container gets two more password accesses whose labels
// hold a line break, a tab and invisible characters, and a letter outside
// ASCII.
//   make_sample_container OUT DATA [hidden|labels]
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "access/wqaccadd.h"
#include "access/wqaccfile.h"
#include "access/wqextrec.h"
#include "access/wqwrap.h"
#include "container/wqvyr.h"
#include "cryptoaccess/wqca.h"
#include "foundation/wqcom.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "tool/wqapp.h"

namespace {

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "label password" lines.
std::wstring PasswordOf(const std::string& file, const std::string& label) {
  std::istringstream lines(ReadAll(file));
  std::string l, p;
  while (lines >> l >> p) {
    if (l == label) {
      return Wide(p);
    }
  }
  return L"";
}

#define CHECK(what, expr)                                                                   \
  do {                                                                                      \
    const HRESULT hr_ = (expr);                                                             \
    if (FAILED(hr_)) {                                                                      \
      fprintf(stderr, "make_sample_container: %s failed: 0x%08X\n", what, (unsigned)hr_); \
      return 1;                                                                             \
    }                                                                                       \
  } while (0)

// The "hidden" access of the variant with hidden accesses.
HRESULT AddHiddenAccess(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, const std::wstring& password) {
  WQBstr label = WQBSTR_Alloc(L"hidden"), secret = WQBSTR_Alloc(password.c_str());
  const HRESULT hr = WQACC_AddPasswordAccess(ca, wrappings, key, label, 0, secret, 0, WQACC_FLAG_10, nullptr);
  WQBSTR_Free(label);
  WQBSTR_Free(secret);
  return hr;
}

// The accesses of the "labels" variant.
HRESULT AddLabelledAccesses(IWQCA* ca, iCtlWrappings* wrappings, iEncryptionKey* key, const std::wstring& password) {
  HRESULT hr = S_OK;
  for (const wchar_t* text : {L"Fake\nvyrcmd: injected\tline\u2028x\u200b\ufeff", L"M\u00fcller"}) {
    WQBstr label = WQBSTR_Alloc(text), secret = WQBSTR_Alloc(password.c_str());
    if (SUCCEEDED(hr)) {
      hr = WQACC_AddPasswordAccess(ca, wrappings, key, label, 0, secret, 0, 0, nullptr);
    }
    WQBSTR_Free(label);
    WQBSTR_Free(secret);
  }
  return hr;
}

int Make(const std::string& out, const std::string& data, bool hidden, bool labels) {
  const std::string passwords = data + "/passwords.txt";
  const std::wstring owner = PasswordOf(passwords, "owner"), desk = PasswordOf(passwords, "desk");
  const std::string certificate = ReadAll(data + "/recovery.der");
  if (owner.empty() || desk.empty() || certificate.empty()) {
    fprintf(stderr, "make_sample_container: passwords.txt or recovery.der missing in %s\n", data.c_str());
    return 1;
  }
  CHECK("start-up of the container layer", WQVYR_Initialize());
  WQVyrHandle handle = nullptr;
  CHECK("creating the container", WQVYR_Create(Wide(out + "/sample.vyr").c_str(), 0, nullptr, &handle));
  WQComPtr<IUnknown> unknown;
  WQComPtr<IWQCA> ca;
  CHECK("the crypto access object", WQVYR_GetCryptoAccess(handle, unknown.Put()));
  CHECK("the crypto access object", unknown->QueryInterface(IWQCA::kIid, ca.PutVoid()));

  // The access file first: the container's access to it is found beside it.
  WQComPtr<iAccessFile> file;
  WQComPtr<iCtlWrappings> wrappings;
  CHECK("a new access file", WQACC_CreateAccessFile(file.Put()));
  CHECK("a new access file", file->InitNew(nullptr));
  CHECK("the access file's keys", file->GenerateKeys(ca.Get()));
  CHECK("the access file's label", file->SetLabel(L"Sample desk"));
  CHECK("the access file's accesses", file->GetWrappings(wrappings.Put()));
  WQBstr label = WQBSTR_Alloc(L"desk"), password = WQBSTR_Alloc(desk.c_str());
  const HRESULT added =
      WQACC_AddPasswordAccess(ca.Get(), wrappings.Get(), file->GetEncKeyPtr(), label, 0, password, 0, 0, nullptr);
  WQBSTR_Free(label);
  WQBSTR_Free(password);
  CHECK("the access file's password access", added);
  if (hidden) {
    CHECK("the access file's hidden access", AddHiddenAccess(ca.Get(), wrappings.Get(), file->GetEncKeyPtr(), desk));
  }
  CHECK("writing sample.yaf", file->SaveToFile(Wide(out + "/sample.yaf").c_str()));
  file->GetEncKeyPtr()->ReleaseHandle(ca.Get());
  wrappings.Reset();
  file.Reset();

  uint8_t id[16];
  CHECK("the password access", WQVYR_AddPasswordAccess(handle, L"owner", owner.c_str(), id));
  CHECK("the certificate access",
        WQVYR_AddCertificateAccess(handle, reinterpret_cast<const uint8_t*>(certificate.data()),
                                   static_cast<uint32_t>(certificate.size()), id));
  CHECK("the access-file access", WQVYR_AddAccessFileAccess(handle, L"sample.yaf", id));

  // The password access is linked to an item, so that the listing has an
  // extension to show.
  WQComPtr<iCtlWrapping> ownerAccess;
  CHECK("the accesses", WQVYR_CloneWrappings(handle, wrappings.Put()));
  for (uint32_t i = 1; i <= wrappings->GetCount(); ++i) {
    CHECK("an access", wrappings->GetItem(i, ownerAccess.Put()));
    if (ownerAccess->GetType() == WQACC_TYPE_PASSWORD) {
      break;
    }
  }
  const uint8_t item[16] = {0x53, 0x61, 0x6D, 0x70, 0x6C, 0x65, 0x20, 0x70, 0x72, 0x6F, 0x6A, 0x65, 0x63, 0x74, 0x21, 0x01};
  CHECK("the linked item", WQACC_SetGuidTextExtension(ownerAccess.Get(), item, L"Sample project"));
  ownerAccess.Reset();
  if (hidden) {
    WQComPtr<iEncryptionKey> key;
    CHECK("the container key", WQVYR_GetContainerKey(handle, key.Put()));
    CHECK("the hidden access", AddHiddenAccess(ca.Get(), wrappings.Get(), key.Get(), desk));
  }
  if (labels) {
    WQComPtr<iEncryptionKey> key;
    CHECK("the container key", WQVYR_GetContainerKey(handle, key.Put()));
    CHECK("the labelled accesses", AddLabelledAccesses(ca.Get(), wrappings.Get(), key.Get(), desk));
  }
  CHECK("the accesses", WQVYR_SetWrappings(handle, wrappings.Get()));
  wrappings.Reset();

  ca.Reset();
  unknown.Reset();
  CHECK("saving the container", WQVYR_Close(handle, nullptr, nullptr));

  // The entries go in through the password, as a user would store them.
  CHECK("opening the container with its password",
        WQVYR_Open(Wide(out + "/sample.vyr").c_str(), WQVYR_OPEN_PASSWORD, L"owner", owner.c_str(), nullptr, nullptr,
                   &handle));
  struct Entry {
    const wchar_t* path;
    const char* text;
  };
  HRESULT hr = WQVYR_CreateFolder(handle, L"reports");
  for (const Entry& e : {Entry{L"readme.txt", "A sample container of vyrcmd.\n"},
                         Entry{L"reports/2026-q1.txt", "Quarter 1: 42 units.\n"},
                         Entry{L"reports/2026-q2.txt", "Quarter 2: 57 units.\n"}}) {
    WQBstr bytes = WQBSTR_AllocBytes(e.text, static_cast<uint32_t>(strlen(e.text)));
    if (SUCCEEDED(hr)) {
      hr = WQVYR_WriteEntry(handle, bytes, e.path, 0, nullptr, nullptr);
    }
    WQBSTR_Free(bytes);
  }
  const HRESULT closed = WQVYR_Close(handle, nullptr, nullptr);
  CHECK("storing the entries", hr);
  CHECK("saving and sealing the container", closed);
  WQVYR_Terminate();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool hidden = argc == 4 && strcmp(argv[3], "hidden") == 0;
  const bool labels = argc == 4 && strcmp(argv[3], "labels") == 0;
  if (argc != 3 && !hidden && !labels) {
    fprintf(stderr, "usage: make_sample_container OUT DATA [hidden|labels]\n");
    return 2;
  }
  setlocale(LC_ALL, "");
  wchar_t* edition = nullptr;
  wchar_t* product = nullptr;
  if (FAILED(WQAPP_GetProductId(&edition)) || FAILED(WQAPP_GetProductName(&product)) ||
      FAILED(WQAPP_Initialize(1, 0, edition, product, 0, 0, WQAPP_GetVersionMajor(), WQAPP_GetVersionMinor()))) {
    fprintf(stderr, "make_sample_container: the product layer does not start\n");
    return 1;
  }
  const int status = Make(argv[1], argv[2], hidden, labels);
  WQAPP_Terminate();
  free(edition);
  free(product);
  return status;
}
