// Text output of accesses: a container's control file, a collection of
// accesses with their roles, algorithms and extensions, the access files
// that indirect accesses name (each once per listing), one access file and
// a user identity. Every line starts with the caller's prefix.
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "access/wqaccalg.h"
#include "access/wqaccfile.h"
#include "access/wqaccresolve.h"
#include "access/wqctl.h"
#include "access/wqenckey.h"
#include "access/wqextrec.h"
#include "access/wqidentity.h"
#include "access/wqwrap.h"
#include "container/wqctlcontent.h"
#include "container/wqencfile.h"
#include "foundation/wqcom.h"
#include "foundation/wqguid.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqproduct.h"
#include "foundation/wqresult.h"
#include "foundation/wqstring.h"
#include "foundation/wqsys.h"
#include "pki/certapi.h"
#include "tool/console.h"
#include "tool/showinfo.h"

namespace {

// Several runs here are reached by adding to a base id, so their members must stay consecutive:
// the role formats follow kResEntryListText, the format kinds run from kResFormatKind0 to 0x60265,
// just below kResEntries, and the five RSA scheme names end at 0xB008D, just below
// kResRsaSchemeUnknown. An id put inside such a run would show the wrong text without any error.
enum : uint32_t {
  kResUnknown = 0x601DE,
  kResKindPassword = 0x601E0,
  kResKindCertificate = 0x601E1,
  kResFirstDerivation = 0x6021C,
  kResSecondAlgorithm = 0x6021D,
  kResWrapping = 0x6021E,
  kResContentKey = 0x60220,
  kResSaltLength = 0x60221,
  kResIterations = 0x60222,
  kResAccessId = 0x60223,
  kResKeySize = 0x60224,
  kResCertificateStored = 0x60225,
  kResCertificateNotStored = 0x60226,
  kResLinkedItem = 0x60227,
  kResLinkedItemNamedText = 0x60324,
  kResCreated = 0x6022A,
  kResChanged = 0x6022B,
  kResFMark = 0x6022C,
  kResNoIdentity = 0x6022D,
  kResIdentityText2 = 0x6022E,
  kResIdentityText3 = 0x6022F,
  kResIdentityText4 = 0x60230,
  kResIdentityText5 = 0x60231,
  kResIdentityText6 = 0x60232,
  kResIdentityText7 = 0x60233,
  kResIdentityValueCount = 0x60234,
  kResIdentityValue = 0x60235,
  kResApprovalTime = 0x60236,
  kResApprovalSigner = 0x60237,
  kResIdentityTitle = 0x60238,
  kResFileCreator = 0x60239,
  kResFileWriter = 0x6023A,
  kResFileCreated = 0x6023B,
  kResFileSaved = 0x6023C,
  kResKindAccessFile = 0x6023D,
  kResAccessFileName = 0x6023E,
  kResAccessFileTitle = 0x6023F,
  kResFileLabel = 0x60240,
  kResFileNoLabel = 0x60241,
  kResFileId = 0x60242,
  kResTreeFile = 0x60243,
  kResEntryList = 0x60244,
  kResEntryListText = 0x60245,  // also the base of the role formats (+1 to +4)
  kResRoleAdmin = 0x6024A,
  kResRoleRecovery = 0x6024B,
  kResRoleMandatory = 0x6024C,
  kResRoleSosOnly = 0x6024D,
  kResSosFile = 0x6024E,
  kResFileKeyVersion = 0x6024F,
  kResNoAdminInside = 0x60251,
  kResKeyVersion = 0x60253,
  kResCreatorProduct = 0x60254,
  kResCreationTime = 0x60255,
  kResPolicySet = 0x60256,
  kResControlKind = 0x60257,
  kResProductCode = 0x60258,
  kResControlId = 0x60259,
  kResLinkType = 0x6025A,
  kResLinkId = 0x6025B,
  kResLinkText = 0x6025C,
  kResWatermark = 0x6025D,
  kResWatermarkForced = 0x6025E,
  kResWatermarkNotForced = 0x6025F,
  kResContentKeyVersion = 0x60260,
  kResFormatKind = 0x60261,
  kResFormatKind0 = 0x60262,
  kResEntries = 0x60266,
  kResKindNamePassword = 0xB0087,
  kResKindNameCertificate = 0xB0088,
  kResRsaSchemeFirst = 0xB0089,  // schemes 1 to 5 in order
  kResRsaSchemeUnknown = 0xB008E,
};

// RSA encryption schemes (cryptocore/algids.h) that have a name.
constexpr uint32_t kRsaSchemeCount = 5;

// The indent of the control file's lines, also used as the prefix of the access listings that
// AccessesOf starts, for an access file too.
constexpr wchar_t kControlPrefix[] = L"  ";

// A catalogue text for the length of a scope; a missing text reads empty.
class ResText {
 public:
  // The load may yield null, which get() turns into an empty text so that it can go straight to a
  // %ls. The destructor passes that null on, so ConsoleFreeResText has to accept it.
  explicit ResText(uint32_t id) : text_(ConsoleLoadResText(id)) {}
  ~ResText() { ConsoleFreeResText(text_); }
  ResText(const ResText&) = delete;
  ResText& operator=(const ResText&) = delete;
  const wchar_t* get() const { return text_ != nullptr ? text_ : L""; }

 private:
  wchar_t* text_;
};

// A counted string freed with its scope.
class Bstr {
 public:
  Bstr() = default;
  ~Bstr() { WQBSTR_Free(p_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  // Drops the held string before handing out its address, so one object can serve several getters
  // in turn. The slot is null at that moment, and swapping a record's field into it therefore
  // moves the string here and leaves null in the record.
  WQBstr* Put() {
    WQBSTR_Free(p_);
    p_ = nullptr;
    return &p_;
  }
  // Hides the difference between an absent and an empty string. Where that matters, as for the
  // title of an entry list, callers test get() against null instead.
  const wchar_t* Text() const { return p_ != nullptr ? p_ : L""; }
  WQBstr get() const { return p_; }
  // Counts bytes, not characters, since salts and proof values are binary data kept in counted
  // strings.
  uint32_t Bytes() const { return p_ != nullptr ? WQBSTR_ByteLen(p_) : 0; }

 private:
  WQBstr p_ = nullptr;
};

// A malloc'd wide text freed with its scope.
class Text {
 public:
  Text() = default;
  ~Text() { free(p_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  wchar_t** Put() {
    free(p_);
    p_ = nullptr;
    return &p_;
  }
  // Unlike Bstr::Text() this may return null, which callers use to tell that an optional text is
  // absent. Test it before passing it to a %ls.
  const wchar_t* get() const { return p_; }

 private:
  wchar_t* p_ = nullptr;
};

// The id must point to sizeof(GUID) readable bytes. They are copied into a real GUID because a
// byte pointer promises no alignment. When a temporary is used, as in GuidText(d.id).text, the
// text lives until the end of the full expression: long enough for the call it is passed to, but
// not for a pointer kept afterwards.
struct GuidText {
  wchar_t text[WQGUID_TEXT_LENGTH + 1];
  explicit GuidText(const uint8_t* id) {
    GUID guid;
    memcpy(&guid, id, sizeof(guid));
    WQGUID_ToText(&guid, text, sizeof(text) / sizeof(text[0]));
  }
};

// The lead (the prefix in the given format), then a catalogue line with
// its arguments.
HRESULT LedResLineV(const wchar_t* leadFormat, const wchar_t* prefix, uint32_t id, va_list args) {
  // leadFormat must hold exactly one %ls, for the prefix. When the lead fails to print, the
  // catalogue line is not tried and the first error is returned.
  HRESULT hr = ConsolePrint(leadFormat, prefix);
  return FAILED(hr) ? hr : ConsolePrintResLineV(id, args);
}

// Prefix, four blanks, then a catalogue line with its arguments.
HRESULT DetailResLine(const wchar_t* prefix, uint32_t id, ...) {
  va_list args;
  va_start(args, id);
  HRESULT hr = LedResLineV(L"%ls    ", prefix, id, args);
  va_end(args);
  return hr;
}

// Prefix, four blanks, a catalogue label and a value.
HRESULT DetailLine(const wchar_t* prefix, uint32_t labelId, const wchar_t* value) {
  ResText label(labelId);
  return ConsolePrintLine(L"%ls    %ls %ls", prefix, label.get(), value);
}

// The name is looked up before anything is printed, so an algorithm without a name returns its
// error and leaves no half-written line.
HRESULT AlgorithmLine(const wchar_t* prefix, uint32_t labelId, uint32_t algorithm) {
  Bstr name;
  HRESULT hr = WQALG_GetAlgorithmName(algorithm, name.Put());
  return FAILED(hr) ? hr : DetailLine(prefix, labelId, name.Text());
}

// Certificate and access-file accesses wrap with an RSA scheme, whose
// numbers are no algorithm ids: 1 would read as AES.
HRESULT RsaSchemeLine(const wchar_t* prefix, uint32_t scheme) {
  // Scheme 3 loads 0xB0089 + 2 = 0xB008B. Scheme 0 or 6 takes the other branch, which puts the
  // number itself in the text. The lower bound matters as much as the upper: 0 - 1 would lead to
  // the id before the first name.
  wchar_t* name = scheme >= 1 && scheme <= kRsaSchemeCount ? WQRES_LoadString(kResRsaSchemeFirst + scheme - 1)
                                                           : WQRES_FormatString(kResRsaSchemeUnknown, scheme);
  const HRESULT hr = DetailLine(prefix, kResWrapping, name != nullptr ? name : L"");
  WQRES_FreeString(name);
  return hr;
}

// Shows how a password is derived without giving away the salt: only its length in bytes is
// printed, beside the algorithm's name and the iteration count. A 16-byte salt thus appears as 16.
HRESULT DerivationLine(const wchar_t* prefix, uint32_t labelId, uint32_t algorithm, const Bstr& salt,
                       uint32_t count) {
  Bstr name;
  HRESULT hr = WQALG_GetAlgorithmName(algorithm, name.Put());
  if (FAILED(hr)) {
    return hr;
  }
  ResText label(labelId), saltLabel(kResSaltLength), countLabel(kResIterations);
  return ConsolePrintLine(L"%ls    %ls %ls, %ls: %u, %ls: %u", prefix, label.get(), name.Text(), saltLabel.get(),
                          salt.Bytes(), countLabel.get(), count);
}

// The optional second algorithm of certificate and access-file accesses,
// with the byte lengths of its two values.
HRESULT SecondAlgorithmLine(const wchar_t* prefix, uint32_t algorithm, const Bstr& first, const Bstr& second) {
  // Zero stands for an access without a second algorithm. That is a normal case, so the line is
  // left out and the call succeeds.
  if (algorithm == 0) {
    return S_OK;
  }
  Bstr name;
  HRESULT hr = WQALG_GetAlgorithmName(algorithm, name.Put());
  if (FAILED(hr)) {
    return hr;
  }
  ResText label(kResSecondAlgorithm);
  // Only the lengths are shown, never the values: a first value of 32 bytes and a second of 256
  // give [32:256].
  return ConsolePrintLine(L"%ls    %ls %ls [%u:%u]", prefix, label.get(), name.Text(), first.Bytes(),
                          second.Bytes());
}

// Certificate and access-file accesses: the RSA scheme and the optional
// second algorithm.
HRESULT KeyProofLines(const wchar_t* prefix, uint32_t scheme, uint32_t algorithm, const Bstr& first,
                      const Bstr& second) {
  HRESULT hr = RsaSchemeLine(prefix, scheme);
  return FAILED(hr) ? hr : SecondAlgorithmLine(prefix, algorithm, first, second);
}

// An unset creation time leaves out both lines, and the modification time is then not even asked
// for. A failing getter, on the other hand, ends the listing with its error.
HRESULT TimeLines(const wchar_t* prefix, iCtlWrapping* wrapping) {
  WQFileTime created = 0, changed = 0;
  HRESULT hr = wrapping->GetCreationTime(&created);
  if (FAILED(hr) || created == kWQUnsetAccessTime) {
    return FAILED(hr) ? hr : S_OK;
  }
  hr = DetailResLine(prefix, kResCreated, WQTIME_FormatStatic(&created, 0));
  // The second getter's result is stored in hr inside the condition, so its failure is returned
  // rather than lost. An access whose two times are equal gets the creation line alone.
  if (SUCCEEDED(hr) && SUCCEEDED(hr = wrapping->GetModificationTime(&changed)) && changed != created) {
    hr = DetailResLine(prefix, kResChanged, WQTIME_FormatStatic(&changed, 0));
  }
  return hr;
}

// Three outcomes: no extension prints nothing, an extension without a text prints the plain line,
// and one with a text prints the line that names it.
HRESULT GuidTextExtensionLine(const wchar_t* prefix, iCtlWrapping* wrapping) {
  uint32_t present = 0;
  Text text;
  HRESULT hr = WQACC_GetGuidTextExtension(wrapping, &present, nullptr, text.Put());
  if (FAILED(hr) || present == 0) {
    return FAILED(hr) ? hr : S_OK;
  }
  if (text.get() == nullptr) {
    return DetailResLine(prefix, kResLinkedItem);
  }
  return DetailResLine(prefix, kResLinkedItemNamedText, text.get());
}

// The file flag of the access file an indirect access has attached.
bool AttachedFileIsSos(iCtlWrapping* wrapping) {
  WQComPtr<iCtlObject> object;
  if (FAILED(wrapping->QueryInterface(IID_iCtlObject, object.PutVoid()))) {
    return false;
  }
  WQComPtr<IUnknown> attached(object->GetAttached(WQACC_ATTACHED_ACCESS_FILE));
  WQComPtr<iAccessFile> file;
  uint32_t flag = 0;
  return attached && SUCCEEDED(attached->QueryInterface(IID_iAccessFile, file.PutVoid())) &&
         SUCCEEDED(file->GetFileFlag(&flag)) && flag != 0;
}

// What an access's parameter record gives the listing.
struct AccessParams {
  Bstr label;
  // Keeps this value for a kind that ReadParams has no branch for, so such an access is still
  // listed, as unknown and with an empty label.
  uint32_t kindText = kResUnknown;
  // Password: two derivations and the key type; certificate and access
  // file: the RSA scheme and the optional second algorithm.
  uint32_t algorithm1 = 0, algorithm2 = 0, wrapAlgorithm = 0;
  uint32_t count1 = 0, count2 = 0;
  Bstr blob1, blob2;
  bool certificateStored = false;
  Bstr accessFileName;
};

// The access's record through the interface of its kind.
template <class Typed, class Record>
HRESULT RecordOf(iCtlWrapping* wrapping, Record* record) {
  WQComPtr<Typed> typed;
  HRESULT hr = wrapping->QueryInterface(Typed::kIid, typed.PutVoid());
  return FAILED(hr) ? hr : typed->GetRecord(record);
}

// The label, RSA scheme and key proof that certificate and access-file
// records share.
template <class Record>
void TakeKeyProof(Record* r, AccessParams* p) {
  // Swapping instead of copying moves ownership: Put() leaves an empty slot, so the record
  // receives null and the free call that follows in ReadParams cannot release a string that p now
  // holds.
  std::swap(*p->label.Put(), r->label);
  p->wrapAlgorithm = r->rsaScheme;
  p->algorithm2 = r->proofKind;
  std::swap(*p->blob1.Put(), r->proofChallenge);
  std::swap(*p->blob2.Put(), r->proofValue);
}

// Translates the three record types into one AccessParams. Each branch reads the record, moves out
// the strings it needs and then frees the rest. A kind without a branch is no error: p keeps its
// defaults and S_OK is returned. Pass a fresh p, because fields that a branch does not set are
// left as they were.
HRESULT ReadParams(uint32_t kind, iCtlWrapping* wrapping, AccessParams* p) {
  HRESULT hr = S_OK;
  if (kind == WQACC_TYPE_PASSWORD) {
    WQPwdAccessRecord r = {};
    if (FAILED(hr = RecordOf<iCtlWrappingPwd>(wrapping, &r))) {
      return hr;
    }
    p->kindText = kResKindPassword;
    std::swap(*p->label.Put(), r.label);
    std::swap(*p->blob1.Put(), r.wrapSalt);
    std::swap(*p->blob2.Put(), r.verifierSalt);
    p->algorithm1 = r.wrapMechanism;
    p->count1 = r.wrapIterations;
    p->algorithm2 = r.verifierMechanism;
    p->count2 = r.verifierIterations;
    // For a password access this is an ordinary algorithm id, printed by AlgorithmLine. The other
    // kinds store an RSA scheme number in the same field, which has to go through RsaSchemeLine.
    p->wrapAlgorithm = r.keyType;
    WQACC_FreePwdAccessRecord(&r);
  } else if (kind == WQACC_TYPE_CERTIFICATE) {
    WQRsaAccessRecord r = {};
    if (FAILED(hr = RecordOf<iCtlWrappingRSA>(wrapping, &r))) {
      return hr;
    }
    p->kindText = kResKindCertificate;
    // Must be worked out before the record is freed below, as the certificate itself is not taken
    // over. A certificate of zero length counts as not stored.
    p->certificateStored = r.certificate != nullptr && WQBSTR_ByteLen(r.certificate) != 0;
    TakeKeyProof(&r, p);
    WQACC_FreeRsaAccessRecord(&r);
  } else if (kind == WQACC_TYPE_INDIRECT) {
    WQIndAccessRecord r = {};
    if (FAILED(hr = RecordOf<iCtlWrappingInd>(wrapping, &r))) {
      return hr;
    }
    p->kindText = kResKindAccessFile;
    std::swap(*p->accessFileName.Put(), r.accessFileName);
    TakeKeyProof(&r, p);
    WQACC_FreeIndAccessRecord(&r);
  }
  return S_OK;
}

// p must come from ReadParams for the same access as d, since d.kind selects how its fields are
// printed. Lines that depend on the kind alternate with common ones (times, extension, id, entry
// list), and each step runs only while hr is a success, so the first failure ends the output and
// is returned.
HRESULT PrintAccessDetails(const wchar_t* prefix, const WQAccessDescription& d, iCtlWrapping* wrapping,
                           const AccessParams& p) {
  HRESULT hr = S_OK;
  if (d.kind == WQACC_TYPE_INDIRECT && AttachedFileIsSos(wrapping)) {
    hr = DetailResLine(prefix, kResSosFile);
  }
  if (SUCCEEDED(hr) && d.kind == WQACC_TYPE_PASSWORD && (d.flags & WQACC_FLAG_MARKED) != 0) {
    hr = DetailResLine(prefix, kResFMark);
  }
  if (SUCCEEDED(hr)) {
    hr = TimeLines(prefix, wrapping);
  }
  if (SUCCEEDED(hr) && d.kind == WQACC_TYPE_CERTIFICATE) {
    hr = DetailResLine(prefix, p.certificateStored ? kResCertificateStored : kResCertificateNotStored);
  }
  if (SUCCEEDED(hr)) {
    hr = GuidTextExtensionLine(prefix, wrapping);
  }
  if (SUCCEEDED(hr) && d.kind == WQACC_TYPE_PASSWORD) {
    hr = DerivationLine(prefix, kResFirstDerivation, p.algorithm1, p.blob1, p.count1);
    if (SUCCEEDED(hr)) {
      hr = DerivationLine(prefix, kResSecondAlgorithm, p.algorithm2, p.blob2, p.count2);
    }
    if (SUCCEEDED(hr)) {
      hr = AlgorithmLine(prefix, kResWrapping, p.wrapAlgorithm);
    }
  } else if (SUCCEEDED(hr) && d.kind == WQACC_TYPE_CERTIFICATE) {
    hr = KeyProofLines(prefix, p.wrapAlgorithm, p.algorithm2, p.blob1, p.blob2);
  } else if (SUCCEEDED(hr) && d.kind == WQACC_TYPE_INDIRECT) {
    hr = DetailLine(prefix, kResAccessFileName, p.accessFileName.Text());
    if (SUCCEEDED(hr)) {
      hr = KeyProofLines(prefix, p.wrapAlgorithm, p.algorithm2, p.blob1, p.blob2);
    }
    if (SUCCEEDED(hr) && (d.flags & WQACC_FLAG_NO_ADMIN_INSIDE) != 0) {
      ResText text(kResNoAdminInside);
      hr = ConsolePrintLine(L"%ls    %ls", prefix, text.get());
    }
  }
  if (SUCCEEDED(hr)) {
    ResText idLabel(kResAccessId);
    hr = ConsolePrintLine(L"%ls    %ls: %ls", prefix, idLabel.get(), GuidText(d.id).text);
  }
  if (SUCCEEDED(hr)) {
    hr = PrintEntryListExtension(prefix, wrapping);
  }
  return hr;
}

// Owns the array that GetDescriptions allocates, so the many early returns of the listing
// functions need no clean-up of their own. The members are public because their addresses are
// passed as out parameters; count has to match items when the destructor runs.
class Descriptions {
 public:
  Descriptions() = default;
  ~Descriptions() { WQACC_FreeAccessRecords(items, count); }
  Descriptions(const Descriptions&) = delete;
  Descriptions& operator=(const Descriptions&) = delete;
  WQAccessDescription* items = nullptr;
  uint32_t count = 0;
};

// Compares whole 16-byte ids, so id must point to at least that many bytes. The search is linear
// over the files listed so far.
bool Visited(const WQVisitedAccessFiles& visited, const uint8_t* id) {
  for (const auto& seen : visited) {
    if (memcmp(seen.data(), id, 16) == 0) {
      return true;
    }
  }
  return false;
}

// The access file of an indirect access: the one the preload attached (it
// was looked for beside the container too), else resolved by name.
HRESULT AccessFileOf(iCtlWrappings* wrappings, uint32_t position, const WQAccessDescription& d,
                     iAccessFile** file) {
  WQComPtr<iCtlWrapping> wrapping;
  WQComPtr<iCtlObject> object;
  // position counts from 1. A failure here is not returned: without an attached file the lookup
  // falls through to the name. On success the caller holds a reference to *file and must release
  // it.
  if (SUCCEEDED(wrappings->GetItem(position, wrapping.Put())) &&
      SUCCEEDED(wrapping->QueryInterface(IID_iCtlObject, object.PutVoid()))) {
    WQComPtr<IUnknown> attached(object->GetAttached(WQACC_ATTACHED_ACCESS_FILE));
    if (attached && SUCCEEDED(attached->QueryInterface(IID_iAccessFile, reinterpret_cast<void**>(file)))) {
      return S_OK;
    }
  }
  // Without a name there is nothing to resolve. PrintAccessFileTree treats this error like any
  // other failed lookup and leaves the file out.
  if (d.accessFileName == nullptr || *d.accessFileName == L'\0') {
    return E_FILE_NOT_FOUND;
  }
  return WQACC_ResolveAccessFile(d.accessFileName, d.id, 0, nullptr, nullptr, 0, file, nullptr);
}

// The lead (when there is one), a catalogue label, then the value and the
// line's end.
HRESULT LabelLine(const wchar_t* lead, uint32_t id, const wchar_t* value) {
  HRESULT hr = lead != nullptr ? ConsolePrint(L"%ls", lead) : S_OK;
  if (SUCCEEDED(hr)) {
    // Prints the label without ending the line; the value and the line end follow in the return
    // statement. Callers pass a null lead for an access file's lines and kControlPrefix for a
    // control file's.
    hr = ConsolePrintRes(id);
  }
  return SUCCEEDED(hr) ? ConsolePrintLine(L"%ls", value) : hr;
}

// got is the result of the getter that filled value. Anything but exactly S_OK, a failure
// included, means that the property is absent: the line is skipped and the caller goes on with
// S_OK.
HRESULT OptionalGuidLine(uint32_t id, HRESULT got, const uint8_t* value) {
  if (got != S_OK || value == nullptr) {
    return S_OK;
  }
  return LabelLine(kControlPrefix, id, GuidText(value).text);
}

// The content key's algorithm line: label, then name, size label and bits.
HRESULT KeyAlgorithmLine(iEncryptionKey* key) {
  ResText sizeLabel(kResKeySize);
  Bstr name;
  // Looked up before the prefix is printed, because the line is put together from three prints and
  // an early failure should leave none of it behind.
  HRESULT hr = WQALG_GetAlgorithmName(key->GetAlgorithm(), name.Put());
  if (SUCCEEDED(hr)) {
    hr = ConsolePrint(L"%ls", kControlPrefix);
  }
  if (SUCCEEDED(hr)) {
    hr = ConsolePrintRes(kResContentKey);
  }
  if (SUCCEEDED(hr)) {
    // GetKeySize counts bytes while the line shows bits: a key of 32 bytes prints 256.
    hr = ConsolePrintLine(L"%ls, %ls: %u", name.Text(), sizeLabel.get(), key->GetKeySize() * 8);
  }
  return hr;
}

// Prefix, then a catalogue line.
HRESULT ControlLine(uint32_t id, ...) {
  va_list args;
  va_start(args, id);
  HRESULT hr = LedResLineV(L"%ls", kControlPrefix, id, args);
  va_end(args);
  return hr;
}

// text is taken by reference on purpose. Callers write the getter call and the text it fills as
// two arguments of one call; whichever is evaluated first, the text is only read in here, after
// the getter has run. Passing text.get() instead would lose that. A result other than S_OK skips
// the line.
HRESULT OptionalControlText(uint32_t id, HRESULT got, const Text& text) {
  return got == S_OK && text.get() != nullptr ? ControlLine(id, text.get()) : S_OK;
}

}  // namespace

// On success the caller owns *text. A name missing from the catalogue gives an empty string, not
// an error; only a failed allocation is reported.
HRESULT GetAccessKindName(uint32_t kind, WQBstr* text) {
  if (text == nullptr) {
    return E_INVALIDARG;
  }
  // Only two kinds have a name of their own here. An indirect access gets the unknown text,
  // although the listings show it as an access file through ReadParams.
  const uint32_t id = kind == WQACC_TYPE_PASSWORD      ? kResKindNamePassword
                      : kind == WQACC_TYPE_CERTIFICATE ? kResKindNameCertificate
                                                       : kResUnknown;
  ResText name(id);
  *text = WQBSTR_Alloc(name.get());
  return *text != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Joins the names of the set roles with a catalogue format made for that number of names. Admin
// with mandatory gives k = 2, so format 0x60245 + 2 = 0x60247 receives the two names and two empty
// texts. Without any known role *text stays null and the result is still S_OK, so callers must
// check for null. The caller frees the text.
HRESULT FormatAccessFlags(uint32_t flags, wchar_t** text) {
  if (text == nullptr) {
    return E_INVALIDARG;
  }
  *text = nullptr;
  static constexpr struct {
    uint32_t flag;
    uint32_t id;
  } kRoles[] = {{WQACC_FLAG_ADMIN, kResRoleAdmin},
                {WQACC_FLAG_RECOVERY, kResRoleRecovery},
                {WQACC_FLAG_MANDATORY, kResRoleMandatory},
                {WQACC_FLAG_SOS_ONLY, kResRoleSosOnly}};
  // One slot for each entry of kRoles. A fifth role would need a larger array and another format
  // argument, and also a new place for the formats: the base plus 5 is 0x6024A, which is already
  // kResRoleAdmin.
  wchar_t* parts[4] = {};
  uint32_t k = 0;
  // The table's order is the order of the names in the text. Flag bits that are not in the table
  // are ignored.
  for (const auto& role : kRoles) {
    if ((flags & role.flag) != 0) {
      parts[k++] = ConsoleLoadResText(role.id);
    }
  }
  auto part = [&](uint32_t i) -> const wchar_t* { return parts[i] != nullptr ? parts[i] : L""; };
  HRESULT hr = S_OK;
  if (k > 0) {
    *text = WQRES_FormatString(kResEntryListText + k, part(0), part(1), part(2), part(3));
    hr = *text != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  for (wchar_t* p : parts) {
    ConsoleFreeResText(p);
  }
  return hr;
}

// Prints the entries as one comma-separated line and the title, if there is one, on a second. An
// access without the extension prints nothing and succeeds.
HRESULT PrintEntryListExtension(const wchar_t* prefix, IUnknown* wrapping) {
  uint32_t present = 0, count = 0;
  WQEntryPair* pairs = nullptr;
  Bstr title;
  HRESULT hr = WQACC_GetEntryListExtension(wrapping, &present, &pairs, &count, title.Put());
  if (FAILED(hr) || present == 0) {
    return FAILED(hr) ? hr : S_OK;
  }
  ResText label(kResEntryList);
  hr = ConsolePrint(L"%ls    %ls:", prefix, label.get());
  for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    // The first string of a pair is preferred and the second stands in when it is absent; a pair
    // with neither still takes its place in the list as an empty text.
    const WQBstr shown = pairs[i].first != nullptr ? pairs[i].first : pairs[i].second;
    hr = ConsolePrint(i == 0 ? L" %ls" : L", %ls", shown != nullptr ? shown : L"");
  }
  if (SUCCEEDED(hr)) {
    hr = ConsolePrintLine(L"");
  }
  if (SUCCEEDED(hr) && title.get() != nullptr) {
    ResText titleLabel(kResEntryListText);
    hr = ConsolePrintLine(L"%ls    %ls: %ls", prefix, titleLabel.get(), title.Text());
  }
  // Runs after a failed print as well, since the strings of the pairs and the array both have to
  // be released here.
  for (uint32_t i = 0; i < count; ++i) {
    WQBSTR_Free(pairs[i].first);
    WQBSTR_Free(pairs[i].second);
  }
  free(pairs);
  return hr;
}

// An object that has no extensions, or no entry list among them, is normal and gives S_OK without
// output. Only a list that is present but cannot be decoded, or a failed print, returns an error.
HRESULT PrintEntryList(IUnknown* object) {
  WQComPtr<iCtlExtensions> extensions;
  if (object == nullptr || FAILED(object->QueryInterface(IID_iCtlExtensions, extensions.PutVoid()))) {
    return S_OK;
  }
  Bstr bytes;
  if (extensions->GetValue(reinterpret_cast<const uint8_t*>(&EXTID_EntryList), bytes.Put()) != S_OK ||
      bytes.get() == nullptr) {
    return S_OK;
  }
  WQEntryList list;
  // Has to come before decoding, because the list is freed below whether or not the decoding
  // worked.
  WQACC_InitEntryList(&list);
  HRESULT hr = WQACC_DecodeEntryList(&list, bytes.get());
  if (SUCCEEDED(hr)) {
    ResText label(kResEntries);
    hr = ConsolePrint(L"  %ls", label.get());
    // shown counts printed entries apart from i, so skipped null slots leave no stray comma: null,
    // A, B prints as "A, B".
    for (uint32_t i = 0, shown = 0; i < list.count && SUCCEEDED(hr); ++i) {
      if (list.items[i] != nullptr) {
        const WQBstr text = list.items[i]->text1;
        hr = ConsolePrint(shown++ == 0 ? L"%ls" : L", %ls", text != nullptr ? text : L"");
      }
    }
    if (SUCCEEDED(hr)) {
      hr = ConsolePrintLine(L"");
    }
  }
  WQACC_FreeEntryList(&list);
  return hr;
}

// approval may be null, in which case the approval time and signer are left out. The remaining
// lines come from identity: its texts where present, then the number of values and the values
// themselves.
HRESULT PrintUserIdentity(iWQUserIdentity* identity, iWQApprovedUserIdentity* approval) {
  if (identity == nullptr) {
    return E_INVALIDARG;
  }
  HRESULT hr = ConsolePrintResLine(kResIdentityTitle);
  if (SUCCEEDED(hr) && approval != nullptr) {
    const WQFileTime* time = approval->GetTime();
    if (time != nullptr) {
      hr = ConsolePrintResLine(kResApprovalTime, WQTIME_FormatStatic(time, 1));
    }
    const WQBstr certificate = approval->GetCertificate();
    if (SUCCEEDED(hr) && certificate != nullptr) {
      // The signer's name is shown when the certificate can be read; an
      // unreadable one leaves the line out rather than the identity.
      WQComPtr<iCertApi> cert;
      Bstr subject;
      // SetData takes the address of a string variable, and certificate is const. This copies the
      // pointer only, not the certificate's bytes.
      WQBstr copy = certificate;
      if (SUCCEEDED(CCertApi::CreateInstance(cert.Put())) && SUCCEEDED(cert->SetData(&copy)) &&
          SUCCEEDED(cert->Decode()) && SUCCEEDED(cert->GetSubjectName(subject.Put()))) {
        hr = ConsolePrintResLine(kResApprovalSigner, subject.Text());
      }
    }
  }
  // The rows stand in print order, which is not the order of the numbers in the getters' names.
  // Reordering them reorders the output.
  const struct {
    const wchar_t* text;
    uint32_t id;
  } texts[] = {{identity->GetText6(), kResIdentityText6}, {identity->GetText7(), kResIdentityText7},
               {identity->GetText4(), kResIdentityText4}, {identity->GetText2(), kResIdentityText2},
               {identity->GetText3(), kResIdentityText3}, {identity->GetText5(), kResIdentityText5}};
  for (const auto& t : texts) {
    if (SUCCEEDED(hr) && t.text != nullptr) {
      hr = ConsolePrintResLine(t.id, t.text);
    }
  }
  WQBstr* values = nullptr;
  uint32_t count = 0;
  if (SUCCEEDED(hr)) {
    hr = identity->GetValues(&values, &count);
  }
  if (SUCCEEDED(hr)) {
    // Printed for a count of zero too, so an identity without values says so.
    hr = ConsolePrintResLine(kResIdentityValueCount, count);
  }
  for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
    hr = ConsolePrintResLine(kResIdentityValue, i + 1, values[i] != nullptr ? values[i] : L"");
  }
  // Separate from the printing loop, which stops at the first failure; all values have to be freed
  // even then.
  for (uint32_t i = 0; values != nullptr && i < count; ++i) {
    WQBSTR_Free(values[i]);
  }
  free(values);
  return hr;
}

// Lists the accesses in two passes: the first measures the label column, the second reads each
// access's record and prints its line, followed by its details when detail is set. An empty
// collection prints nothing and succeeds. The first access that cannot be read ends the listing
// with its error.
HRESULT PrintAccessCollection(const wchar_t* prefix, iCtlWrappings* wrappings, int detail, int technical) {
  if (prefix == nullptr || wrappings == nullptr) {
    return E_INVALIDARG;
  }
  Descriptions d;
  HRESULT hr = wrappings->GetDescriptions(&d.items, &d.count);
  if (FAILED(hr) || d.count == 0) {
    return FAILED(hr) ? hr : S_OK;
  }
  // Only the listed labels set the column: a left-out access would pad it.
  int width = 1;
  // With listed labels of 3 and 9 characters the column becomes 9 wide, and the shorter label is
  // padded with 6 blanks. The flag test must match the one in the printing loop below.
  for (uint32_t i = 0; i < d.count; ++i) {
    if ((d.items[i].flags & WQACC_FLAG_10) != 0) {
      continue;
    }
    const int n = d.items[i].label != nullptr ? static_cast<int>(wcslen(d.items[i].label)) : 0;
    width = n > width ? n : width;
  }
  for (uint32_t i = 0; i < d.count && SUCCEEDED(hr); ++i) {
    const WQAccessDescription& item = d.items[i];
    if ((item.flags & WQACC_FLAG_10) != 0) {
      continue;
    }
    WQComPtr<iCtlWrapping> wrapping;
    AccessParams params;
    // GetItem counts from 1 over the whole collection, left-out accesses included. The position
    // therefore follows i and not the number of lines printed.
    if (FAILED(hr = wrappings->GetItem(i + 1, wrapping.Put())) ||
        FAILED(hr = ReadParams(item.kind, wrapping.Get(), &params))) {
      break;
    }
    Text role;
    if (FAILED(hr = FormatAccessFlags(item.flags, role.Put()))) {
      break;
    }
    ResText kind(params.kindText);
    hr = ConsolePrintLine(L"%ls  %-*ls (%ls) %ls", prefix, width, params.label.Text(), kind.get(),
                          role.get() != nullptr ? role.get() : L"");
    if (SUCCEEDED(hr) && detail != 0) {
      hr = PrintAccessDetails(prefix, item, wrapping.Get(), params);
    }
  }
  return FAILED(hr) ? hr : S_OK;
}

// Walks depth first through the access files that indirect accesses name, calling itself on the
// accesses inside each file. visited is shared by all levels, so a file reached along two paths is
// listed once. printLevel 0 skips printing the given collection itself, for callers that have
// already listed it; the recursive calls pass 1.
HRESULT PrintAccessFileTree(const wchar_t* prefix, iCtlWrappings* wrappings, int detail, int technical,
                            int printLevel, WQVisitedAccessFiles* visited) {
  if (prefix == nullptr || wrappings == nullptr || visited == nullptr) {
    return E_INVALIDARG;
  }
  Descriptions d;
  HRESULT hr = wrappings->GetDescriptions(&d.items, &d.count);
  if (FAILED(hr)) {
    return hr;
  }
  if (printLevel != 0 && FAILED(hr = PrintAccessCollection(prefix, wrappings, detail, technical))) {
    return hr;
  }
  for (uint32_t i = 0; i < d.count; ++i) {
    const WQAccessDescription& item = d.items[i];
    if (item.kind != WQACC_TYPE_INDIRECT || Visited(*visited, item.id)) {
      continue;
    }
    WQComPtr<iAccessFile> file;
    WQComPtr<iCtlWrappings> inner;
    // A file that cannot be found is not added to visited, so a later access naming the same file
    // makes a new attempt.
    if (FAILED(AccessFileOf(wrappings, i + 1, item, file.Put()))) {
      continue;  // not found: left out of the listing
    }
    if (FAILED(hr = file->GetWrappings(inner.Put()))) {
      return hr;
    }
    std::array<uint8_t, 16> id;
    memcpy(id.data(), item.id, id.size());
    // Has to happen before the recursion below. If file A names B and B names A, the second
    // meeting with A finds its id here and the walk ends; marked afterwards, the two would call
    // each other without end.
    visited->push_back(id);
    uint32_t sos = 0;
    if (FAILED(file->GetFileFlag(&sos))) {
      sos = 0;
    }
    hr = ConsolePrintLine(L"");
    if (SUCCEEDED(hr)) {
      hr = ConsolePrint(L"%ls", prefix);
    }
    if (SUCCEEDED(hr)) {
      // Leaves the line open. One of the two branches below ends it, either with the kResSosFile
      // text or with a bare line end.
      hr = ConsolePrintRes(kResTreeFile, item.accessFileName != nullptr ? item.accessFileName : L"");
    }
    if (SUCCEEDED(hr)) {
      if (sos != 0) {
        hr = ConsolePrint(L" ");
        if (SUCCEEDED(hr)) {
          hr = ConsolePrintResLine(kResSosFile);
        }
      } else {
        hr = ConsolePrintLine(L"");
      }
    }
    if (SUCCEEDED(hr)) {
      hr = PrintAccessFileTree(prefix, inner.Get(), detail, technical, 1, visited);
    }
    if (FAILED(hr)) {
      return hr;
    }
  }
  return S_OK;
}

// Starts with an empty visited list, so each file is shown once per call and not once per run.
// Level 0 is passed because AccessesOf has printed the top collection just before.
HRESULT PrintIndirectAccesses(const wchar_t* prefix, iCtlWrappings* wrappings, int detail, int technical) {
  WQVisitedAccessFiles visited;
  const HRESULT hr = PrintAccessFileTree(prefix, wrappings, detail, technical, 0, &visited);
  return FAILED(hr) ? hr : S_OK;
}

namespace {

// The accesses of a control file or an access file, then with recurse the
// access files they name.
template <class File>
HRESULT AccessesOf(File* file, int detail, int technical, int recurse) {
  // File can be any interface with a GetWrappings of this form; it is used with iEncryptedFile and
  // iAccessFile.
  WQComPtr<iCtlWrappings> wrappings;
  HRESULT hr = file->GetWrappings(wrappings.Put());
  if (SUCCEEDED(hr)) {
    hr = PrintAccessCollection(kControlPrefix, wrappings.Get(), detail, technical);
  }
  if (SUCCEEDED(hr) && recurse != 0) {
    hr = PrintIndirectAccesses(kControlPrefix, wrappings.Get(), detail, technical);
  }
  return FAILED(hr) ? hr : S_OK;
}

}  // namespace

// Prints in stages: the key version, creating product and creation time first, then the lines for
// detail, those for technical, and last the accesses. The switches are independent of each other,
// except that recurse has an effect only together with showAccesses. Optional properties that are
// absent leave their line out, while a failed print ends the output.
HRESULT PrintControlFileInfo(iEncryptedFile* file, int showAccesses, int detail, int technical, int recurse) {
  if (file == nullptr) {
    return E_INVALIDARG;
  }
  WQComPtr<iEncryptionKey> key;
  WQComPtr<iEncryptedFileProperties> properties;
  HRESULT hr = file->GetKey(key.Put());
  if (FAILED(hr) || FAILED(hr = file->GetProperties(properties.Put()))) {
    return hr;
  }
  uint32_t version = 0;
  hr = key->GetVersion(&version);
  // A key without a version is accepted, and hr is reset so that the error does not leak into the
  // result. A version of 0 is passed over silently as well.
  if (hr == E_NOTFOUND) {
    hr = S_OK;
  } else if (FAILED(hr)) {
    return hr;
  } else if (version != 0 && FAILED(hr = ControlLine(kResKeyVersion, version))) {
    return hr;
  }
  Text productCode;
  // Kept because the code is used twice: here to find the product's name and, with detail, to
  // print the code itself. A product without a known name thus loses only its name line.
  const HRESULT gotProduct = properties->GetProductCode(productCode.Put());
  if (gotProduct == S_OK && productCode.get() != nullptr) {
    Text product;
    if (SUCCEEDED(WQPROD_GetNameAndVersion(productCode.get(), product.Put())) && product.get() != nullptr &&
        FAILED(hr = ControlLine(kResCreatorProduct, product.get()))) {
      return hr;
    }
  }
  WQFileTime created = 0;
  if (properties->GetCreationTime(&created) == S_OK &&
      FAILED(hr = ControlLine(kResCreationTime, WQTIME_FormatStatic(&created, 0)))) {
    return hr;
  }
  if (detail != 0) {
    Text policySet;
    hr = OptionalControlText(kResPolicySet, properties->GetPoliciesId(policySet.Put()), policySet);
    if (SUCCEEDED(hr)) {
      hr = ControlLine(kResControlKind, file->GetKind());
    }
    const uint32_t format = file->GetFormatKind();
    // Formats 0 to 3 have texts; format 2 reads 0x60262 + 2 = 0x60264. Without the limit a format
    // of 4 would show kResEntries, an unrelated text.
    if (SUCCEEDED(hr) && format <= 3) {
      ResText kindText(kResFormatKind0 + format);
      hr = ControlLine(kResFormatKind, kindText.get());
    }
    if (SUCCEEDED(hr)) {
      hr = OptionalControlText(kResProductCode, gotProduct, productCode);
    }
    if (SUCCEEDED(hr)) {
      hr = KeyAlgorithmLine(key.Get());
    }
    if (FAILED(hr)) {
      return hr;
    }
  }
  if (technical != 0) {
    uint8_t id[16] = {};
    hr = file->GetId(id);
    if (SUCCEEDED(hr)) {
      hr = OptionalGuidLine(kResControlId, S_OK, id);
    }
    uint8_t* linkType = nullptr;
    uint8_t* linkId = nullptr;
    // The getter runs before the value is read: argument order is unspecified.
    if (SUCCEEDED(hr)) {
      HRESULT got = properties->GetLinkType(&linkType);
      hr = OptionalGuidLine(kResLinkType, got, linkType);
    }
    if (SUCCEEDED(hr)) {
      HRESULT got = properties->GetLinkId(&linkId);
      hr = OptionalGuidLine(kResLinkId, got, linkId);
    }
    // Both pointers start as null, so freeing them is right even when an earlier failure kept the
    // getters from running. It must come after the two lines that read them and before the return
    // on failure below.
    free(linkType);
    free(linkId);
    Text linkText, watermark;
    if (SUCCEEDED(hr)) {
      hr = OptionalControlText(kResLinkText, properties->GetLinkText(linkText.Put()), linkText);
    }
    if (SUCCEEDED(hr)) {
      hr = OptionalControlText(kResWatermark, properties->GetWatermarkPath(watermark.Put()), watermark);
    }
    uint32_t forced = 0;
    if (SUCCEEDED(hr) && properties->GetWatermarkForced(&forced) != S_OK) {
      forced = 0;
    }
    if (SUCCEEDED(hr)) {
      // One of the two lines is printed in either case, even if no watermark path was shown above;
      // an unreadable flag counts as not forced.
      hr = ControlLine(forced != 0 ? kResWatermarkForced : kResWatermarkNotForced);
    }
    if (FAILED(hr)) {
      return hr;
    }
  }
  return showAccesses != 0 ? AccessesOf(file, detail, technical, recurse) : S_OK;
}

// The counterpart of PrintControlFileInfo for an access file. Here hr is carried through to the
// end instead of returning early, so each block checks it first and a failure skips the remaining
// ones.
HRESULT PrintAccessFileInfo(iAccessFile* file, int showAccesses, int detail, int technical, int recurse) {
  if (file == nullptr) {
    return E_INVALIDARG;
  }
  uint32_t sos = 0;
  if (FAILED(file->GetFileFlag(&sos))) {
    sos = 0;
  }
  HRESULT hr = ConsolePrintResLine(sos != 0 ? kResSosFile : kResAccessFileTitle);
  Bstr label;
  // A label that is unreadable, absent or empty leads to the line saying there is none. The other
  // branch tests hr again because a failed title line also ends up there.
  if (SUCCEEDED(hr) && SUCCEEDED(file->GetLabel(label.Put())) && label.get() != nullptr && *label.get() != L'\0') {
    hr = LabelLine(nullptr, kResFileLabel, label.Text());
  } else if (SUCCEEDED(hr)) {
    hr = ConsolePrintResLine(kResFileNoLabel);
  }
  uint32_t keyVersion = 0;
  if (SUCCEEDED(hr) && SUCCEEDED(file->GetKeyVersion(&keyVersion)) && keyVersion != 0) {
    hr = ConsolePrintResLine(kResFileKeyVersion, keyVersion);
  }
  if (SUCCEEDED(hr) && detail != 0) {
    WQComPtr<iWQUserIdentity> identity;
    if (SUCCEEDED(WQACC_GetAccessUserIdentity(file, identity.Put())) && identity) {
      iWQApprovedUserIdentity** approvals = nullptr;
      uint32_t count = 0;
      // Approvals are optional: with count forced to 0, approvals[0] is not read and the identity
      // is printed without one. If there are several, only the first is shown, but all of them are
      // released below.
      if (FAILED(WQACC_GetApprovedIdentities(file, &approvals, &count))) {
        count = 0;
      }
      hr = PrintUserIdentity(identity.Get(), count > 0 ? approvals[0] : nullptr);
      for (uint32_t i = 0; i < count; ++i) {
        approvals[i]->Release();
      }
      free(approvals);
    } else {
      hr = ConsolePrintResLine(kResNoIdentity);
    }
    if (SUCCEEDED(hr)) {
      hr = PrintEntryList(file);
    }
  }
  // The id and product codes belong to the short listing and to the technical one: they are left
  // out only when detail is set and technical is not.
  if (SUCCEEDED(hr) && (detail == 0 || technical != 0)) {
    uint8_t id[16] = {};
    hr = file->GetId(id);
    if (SUCCEEDED(hr)) {
      hr = LabelLine(nullptr, kResFileId, GuidText(id).text);
    }
    ResText unknown(kResUnknown);
    const wchar_t* creator = file->GetCreatorProductCode();
    const wchar_t* writer = file->GetWriterProductCode();
    if (SUCCEEDED(hr)) {
      hr = ConsolePrintResLine(kResFileCreator, creator != nullptr ? creator : unknown.get());
    }
    if (SUCCEEDED(hr)) {
      hr = ConsolePrintResLine(kResFileWriter, writer != nullptr ? writer : unknown.get());
    }
  }
  if (SUCCEEDED(hr) && detail != 0) {
    ResText unknown(kResUnknown);
    const WQFileTime created = file->GetCreationTime();
    const WQFileTime saved = file->GetSaveTime();
    // Zero and kWQUnsetAccessTime both mean that no time is recorded and give the unknown text.
    // That text belongs to the ResText above, so the returned pointer must not outlive this block.
    auto shown = [&](const WQFileTime& time) {
      return time != 0 && time != kWQUnsetAccessTime ? WQTIME_FormatStatic(&time, 0) : unknown.get();
    };
    hr = ConsolePrintResLine(kResFileCreated, shown(created));
    if (SUCCEEDED(hr)) {
      hr = ConsolePrintResLine(kResFileSaved, shown(saved));
    }
    WQComPtr<iEncryptionKey> key;
    if (SUCCEEDED(hr)) {
      // The key is required, so failing to get it ends the output with an error, whereas an
      // unreadable key version below just leaves its line out. Unlike in the control file's
      // listing, a version of 0 is printed.
      hr = file->GetEncKey(key.Put());
    }
    if (SUCCEEDED(hr)) {
      hr = KeyAlgorithmLine(key.Get());
    }
    uint32_t version = 0;
    if (SUCCEEDED(hr) && SUCCEEDED(key->GetVersion(&version))) {
      hr = ConsolePrintResLine(kResContentKeyVersion, version);
    }
  }
  if (SUCCEEDED(hr) && showAccesses != 0) {
    hr = AccessesOf(file, detail, technical, recurse);
  }
  return FAILED(hr) ? hr : S_OK;
}
