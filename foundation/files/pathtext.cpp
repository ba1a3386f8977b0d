// Path text helpers; none of them touches the file system except the
// full-path resolvers.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "foundation/wqconv.h"
#include "foundation/wqfile.h"
#include "foundation/wqfs.h"
#include "foundation/wqstring.h"
#include "system/errno_result.h"

namespace {

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

HRESULT CopyOut(const wchar_t* text, size_t length, wchar_t** out) {
  auto* copy = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
  if (copy == nullptr) {
    return E_OUTOFMEMORY;
  }
  wmemcpy(copy, text, length);
  copy[length] = L'\0';
  *out = copy;
  return S_OK;
}

HRESULT ToBstr(wchar_t* text, HRESULT hr, WQBstr* out) {
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr counted = WQBSTR_Alloc(text);
  free(text);
  if (counted == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = counted;
  return S_OK;
}

// Length of the parent of path[0, length): trailing '/' skipped, then the
// last component, then the '/' before it; at least one character is kept.
// SIZE_MAX when the path has no '/' before its last component.
size_t ParentLength(const wchar_t* path, size_t length) {
  size_t end = length;
  while (end > 1 && path[end - 1] == L'/') {
    --end;
  }
  while (end > 0 && path[end - 1] != L'/') {
    --end;
  }
  if (end == 0) {
    return SIZE_MAX;
  }
  while (end > 1 && path[end - 1] == L'/') {
    --end;
  }
  return end;
}

}  // namespace

const wchar_t* WQPATH_FindFileName(const wchar_t* path) {
  if (path == nullptr) {
    return nullptr;
  }
  const wchar_t* slash = wcsrchr(path, L'/');
  return slash != nullptr ? slash + 1 : path;
}

const wchar_t* WQPATH_FindDotExtension(const wchar_t* path) {
  if (path == nullptr) {
    return nullptr;
  }
  const wchar_t* name = WQPATH_FindFileName(path);
  const wchar_t* dot = wcsrchr(name, L'.');
  return dot != nullptr ? dot : name + wcslen(name);
}

const wchar_t* WQPATH_FindExtension(const wchar_t* path) {
  const wchar_t* dot = WQPATH_FindDotExtension(path);
  return dot != nullptr && *dot == L'.' ? dot + 1 : dot;
}

HRESULT WQPATH_ReplaceExtension(const wchar_t* path, const wchar_t* suffix, wchar_t** out) {
  if (path == nullptr || *path == L'\0' || out == nullptr) {
    return E_INVALIDARG;
  }
  size_t length = wcslen(path);
  size_t keep = length;
  for (size_t i = length; i-- > 0;) {
    if (IsSeparator(path[i])) {
      break;
    }
    if (path[i] == L'.') {
      // A dot that begins the name (".profile") is no extension.
      if (i > 0 && !IsSeparator(path[i - 1])) {
        keep = i;
      }
      break;
    }
  }
  if (suffix == nullptr) {
    suffix = L"";
  }
  size_t suffixLength = wcslen(suffix);
  auto* result = static_cast<wchar_t*>(malloc((keep + suffixLength + 1) * sizeof(wchar_t)));
  if (result == nullptr) {
    return E_OUTOFMEMORY;
  }
  wmemcpy(result, path, keep);
  wmemcpy(result + keep, suffix, suffixLength + 1);
  *out = result;
  return S_OK;
}

const wchar_t* WQPATH_FindLastComponent(const wchar_t* path) {
  if (path == nullptr || *path == L'\0') {
    return nullptr;
  }
  const wchar_t* last = path;
  for (const wchar_t* p = path; *p != L'\0'; ++p) {
    if (IsSeparator(*p)) {
      last = p + 1;
    }
  }
  return last;
}

const char* WQPATH_FindLastComponentLocale(const char* path) {
  if (path == nullptr || *path == '\0') {
    return nullptr;
  }
  const char* last = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') {
      last = p + 1;
    }
  }
  return last;
}

HRESULT WQPATH_GetLastComponent(const wchar_t* path, wchar_t** out) {
  if (path == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  size_t end = wcslen(path);
  if (end > 1 && path[end - 1] == L'/') {
    --end;
  }
  size_t start = end;
  while (start > 0 && path[start - 1] != L'/') {
    --start;
  }
  return CopyOut(path + start, end - start, out);
}

HRESULT WQPATH_GetParent(const wchar_t* path, wchar_t** out) {
  if (path == nullptr || *path == L'\0' || out == nullptr) {
    return E_INVALIDARG;
  }
  size_t length = ParentLength(path, wcslen(path));
  // A bare name lies in the current folder.
  return length == SIZE_MAX ? CopyOut(L".", 1, out) : CopyOut(path, length, out);
}

HRESULT WQPATH_GetParentBstr(const wchar_t* path, WQBstr* out) {
  if (path == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  uint32_t chars = WQBSTR_Len(path);
  if (chars == 0) {
    return E_INVALIDARG;
  }
  size_t length = ParentLength(path, chars);
  WQBstr counted = length == SIZE_MAX ? WQBSTR_AllocLen(L".", 1)
                                      : WQBSTR_AllocLen(path, static_cast<uint32_t>(length));
  if (counted == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = counted;
  return S_OK;
}

namespace {

int EqualPaths(const wchar_t* a, size_t la, const wchar_t* b, size_t lb) {
  if (la > 0 && a[la - 1] == L'/') {
    --la;
  }
  if (lb > 0 && b[lb - 1] == L'/') {
    --lb;
  }
  return la == lb && wcsncasecmp(a, b, la) == 0 ? 1 : 0;
}

}  // namespace

int WQPATH_Equal(const wchar_t* a, const wchar_t* b) {
  if (a == nullptr || b == nullptr) {
    return a == b ? 1 : 0;
  }
  return EqualPaths(a, wcslen(a), b, wcslen(b));
}

int WQPATH_EqualBstr(const wchar_t* a, const wchar_t* b) {
  if (a == nullptr || b == nullptr) {
    return a == b ? 1 : 0;
  }
  return EqualPaths(a, WQBSTR_Len(a), b, WQBSTR_Len(b));
}

HRESULT WQPATH_JoinLocale(const char* folder, const char* name, char** out) {
  if (folder == nullptr || name == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  size_t folderLength = strlen(folder);
  while (folderLength > 0 && folder[folderLength - 1] == '/') {
    --folderLength;
  }
  while (*name == '/') {
    ++name;
  }
  size_t nameLength = strlen(name);
  auto* joined = static_cast<char*>(malloc(folderLength + nameLength + 2));
  if (joined == nullptr) {
    return E_OUTOFMEMORY;
  }
  memcpy(joined, folder, folderLength);
  joined[folderLength] = '/';
  memcpy(joined + folderLength + 1, name, nameLength + 1);
  *out = joined;
  return S_OK;
}

HRESULT WQPATH_GetFullPathLocale(const char* path, char** out) {
  if (path == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  char* resolved = realpath(path, nullptr);
  if (resolved == nullptr) {
    return WQSYS_LastErrnoResult();
  }
  *out = resolved;
  return S_OK;
}

HRESULT WQPATH_GetFullPath(const wchar_t* path, wchar_t** out) {
  if (path == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  char* narrow = nullptr;
  HRESULT hr = WQSTR_WideToLocale(path, &narrow);
  if (FAILED(hr)) {
    return hr;
  }
  char* resolved = nullptr;
  hr = WQPATH_GetFullPathLocale(narrow, &resolved);
  free(narrow);
  if (FAILED(hr)) {
    return hr;
  }
  hr = WQSTR_LocaleToWide(resolved, out);
  free(resolved);
  return hr;
}

void WQPATH_ReplaceInvalidChars(wchar_t* path, wchar_t replacement) {
  if (path == nullptr) {
    return;
  }
  for (; *path != L'\0'; ++path) {
    if (wcschr(L"\"*/:<>?\\|", *path) != nullptr) {
      *path = replacement;
    }
  }
}

// --- joining ------------------------------------------------------------------

HRESULT WQPATH_Combine(const wchar_t* base, const wchar_t* name, wchar_t** out) {
  if (base == nullptr || name == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  size_t baseLength = wcslen(base);
  size_t baseEnd = baseLength;
  while (baseEnd > 0 && IsSeparator(base[baseEnd - 1])) {
    --baseEnd;
  }
  size_t nameStart = 0;
  while (IsSeparator(name[nameStart])) {
    ++nameStart;
  }
  wchar_t separator = L'/';
  if (baseEnd < baseLength) {
    separator = base[baseEnd];
  } else if (nameStart > 0) {
    separator = name[nameStart - 1];
  }
  size_t nameLength = wcslen(name + nameStart);
  auto* joined = static_cast<wchar_t*>(malloc((baseEnd + nameLength + 2) * sizeof(wchar_t)));
  if (joined == nullptr) {
    return E_OUTOFMEMORY;
  }
  wmemcpy(joined, base, baseEnd);
  joined[baseEnd] = separator;
  wmemcpy(joined + baseEnd + 1, name + nameStart, nameLength + 1);
  *out = joined;
  return S_OK;
}

HRESULT WQPATH_Join(const wchar_t* base, const wchar_t* name, wchar_t** out) {
  return WQPATH_Combine(base, name, out);
}

HRESULT WQPATH_CombineBstr(const wchar_t* base, const wchar_t* name, WQBstr* out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* joined = nullptr;
  HRESULT hr = WQPATH_Combine(base, name, &joined);
  return ToBstr(joined, hr, out);
}

HRESULT WQPATH_Combine3(const wchar_t* base, const wchar_t* name, const wchar_t* third, wchar_t** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* first = nullptr;
  HRESULT hr = WQPATH_Combine(base, name, &first);
  if (FAILED(hr)) {
    return hr;
  }
  hr = WQPATH_Combine(first, third, out);
  free(first);
  return hr;
}

int WQPATH_IsRelative(const wchar_t* path) {
  return path != nullptr && path[0] != L'\0' && path[0] != L'/' && path[0] != L'~' ? 1 : 0;
}

int WQPATH_HasPrefix(const wchar_t* path, const wchar_t* prefix, uint32_t* remaining, wchar_t separator) {
  if (path == nullptr || prefix == nullptr) {
    return 0;
  }
  auto skip = [separator](const wchar_t*& p) {
    while (*p == separator) ++p;
  };
  auto componentEnd = [separator](const wchar_t* p) {
    while (*p != L'\0' && *p != separator) ++p;
    return p;
  };
  const wchar_t* p = path;
  const wchar_t* q = prefix;
  skip(q);
  if (*q == L'\0') {
    return 0;
  }
  while (*q != L'\0') {
    skip(p);
    const wchar_t* pe = componentEnd(p);
    const wchar_t* qe = componentEnd(q);
    if (pe - p != qe - q || wcsncasecmp(p, q, static_cast<size_t>(qe - q)) != 0) {
      return 0;
    }
    p = pe;
    q = qe;
    skip(q);
  }
  if (remaining != nullptr) {
    uint32_t n = 0;
    for (;;) {
      skip(p);
      if (*p == L'\0') {
        break;
      }
      ++n;
      p = componentEnd(p);
    }
    *remaining = n;
  }
  return 1;
}

int WQPATH_IsShortName(const wchar_t* path) {
  if (path == nullptr || *path == L'\0') {
    return 1;
  }
  const wchar_t* name = WQPATH_FindLastComponent(path);
  size_t length = wcslen(name);
  const wchar_t* lastDot = wcsrchr(name, L'.');
  if (lastDot == nullptr) {
    return length <= 8 ? 1 : 0;
  }
  if (lastDot == name && wcschr(name + 1, L'.') == nullptr) {
    size_t after = length - 1;
    return after >= 1 && after <= 3 ? 1 : 0;
  }
  size_t stem = static_cast<size_t>(lastDot - name);
  bool otherDot = wmemchr(name, L'.', stem) != nullptr;
  return stem <= 8 && !otherDot && length - stem - 1 <= 3 ? 1 : 0;
}

HRESULT WQPATH_ValidateName(const wchar_t* name) {
  uint32_t length = name != nullptr ? WQBSTR_Len(name) : 0;
  if (length == 0 || length > 255 || name[length - 1] == L' ' || name[length - 1] == L'.') {
    return E_FS_INVALID_NAME;
  }
  for (uint32_t i = 0; i < length; ++i) {
    if (static_cast<uint32_t>(name[i]) < 32 || wcschr(L"\"*/:<>?\\|", name[i]) != nullptr) {
      return E_FS_INVALID_NAME;
    }
  }
  static const wchar_t* const kReserved3[] = {L"CON", L"PRN", L"AUX", L"NUL"};
  if (length == 3) {
    for (const wchar_t* reserved : kReserved3) {
      if (wcsncasecmp(name, reserved, 3) == 0) {
        return E_FS_INVALID_NAME;
      }
    }
  }
  if (length == 4 && (wcsncasecmp(name, L"COM", 3) == 0 || wcsncasecmp(name, L"LPT", 3) == 0)) {
    wchar_t last = name[3];
    if ((last >= L'1' && last <= L'9') || last == L'\u00B9' || last == L'\u00B2' || last == L'\u00B3') {
      return E_FS_INVALID_NAME;
    }
  }
  return S_OK;
}
