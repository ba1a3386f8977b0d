// Resource files beside the catalogue (icons, images, forms, translations).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "foundation/wqconv.h"
#include "foundation/wqdiag.h"
#include "foundation/wqmsgtext.h"
#include "texts/catalog_state.h"

// The Qt translations, the product icon and the forms of the sign-in dialog
// and the message widget.
const WQResourceFileRow g_WQResourceFiles[] = {
    {3, 0, L"ui/qt_ar.qm"},  {4, 0, L"ui/qt_de.qm"},  {5, 0, L"ui/qt_es.qm"},
    {6, 0, L"ui/qt_fr.qm"},  {7, 0, L"ui/qt_it.qm"},  {8, 0, L"ui/qt_ja.qm"},
    {9, 0, L"ui/qt_ko.qm"},  {10, 0, L"ui/qt_nl.qm"}, {11, 0, L"ui/qt_pt.qm"},
    {12, 0, L"ui/qt_ru.qm"}, {13, 0, L"ui/qt_zh_CN.qm"},
    {14, 0, L"images/product.ico"},
    {150, 0, L"ui/MessageWidget.ui"},
    {153, 0, L"ui/SimpleAuthenticationDialog.ui"},
    {0, 0, nullptr},
};

namespace {

HRESULT ErrnoResult(int err) {
  HRESULT hr = WQHR_FromErrno(err);
  return hr == S_OK ? E_FAIL : hr;
}

HRESULT ReadWholeFile(const char* path, uint8_t** buffer, uint32_t* size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return ErrnoResult(errno);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    HRESULT hr = ErrnoResult(errno);
    close(fd);
    return hr;
  }
  if (st.st_size > static_cast<off_t>(UINT32_MAX - 1)) {
    close(fd);
    return E_OUTOFMEMORY;
  }
  uint32_t length = static_cast<uint32_t>(st.st_size);
  uint8_t* data = nullptr;
  if (length > 0) {
    data = static_cast<uint8_t*>(malloc(length));
    if (data == nullptr) {
      close(fd);
      return E_OUTOFMEMORY;
    }
  }
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = read(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      HRESULT hr = n < 0 ? ErrnoResult(errno) : E_READ_FAULT;
      free(data);
      close(fd);
      return hr;
    }
    done += static_cast<uint32_t>(n);
  }
  close(fd);
  *buffer = data;
  *size = length;
  return S_OK;
}

}  // namespace

HRESULT WQRES_LoadResourceFile(uint32_t id, uint8_t** buffer, uint32_t* size) {
  if (buffer == nullptr || size == nullptr) {
    return E_INVALIDARG;
  }
  const WQResourceFileRow* row = g_WQResourceFiles;
  while (row->id != 0 && row->id != id) {
    ++row;
  }
  if (row->id == 0) {
    return E_NOTFOUND;
  }
  wchar_t* path = nullptr;
  HRESULT hr = wqres::JoinPath(wqres::g_state.resourceFolder, row->path, &path);
  if (FAILED(hr)) {
    return hr;
  }
  char* narrow = nullptr;
  hr = WQSTR_WideToLocale(path, &narrow);
  free(path);
  if (FAILED(hr)) {
    return hr;
  }
  hr = ReadWholeFile(narrow, buffer, size);
  free(narrow);
  return hr;
}
