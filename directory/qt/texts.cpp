// Conversions between the system's wide texts and QString, catalogue texts
// as QString, and the handler that sends Qt's own messages to the trace.
#include <QtCore/QByteArray>
#include <QtCore/QVector>

#include <cstdlib>
#include <cstring>

#include "directory/wqqt.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqstring.h"
#include "foundation/wqtime.h"
#include "foundation/wqtrace.h"

namespace {

// Copies texts between Qt strings and buffers that the caller then owns. WQQT_ToBstr,
// WQQT_HtmlEscape and the message handler all go through WQQT_ToWideString, which stores its
// result only when the copy is complete, so a failure leaves the out parameter untouched.
// Temporary buffers that may hold a password are cleared with explicit_bzero, which the compiler
// may not drop as it could a memset before a free. Wide texts are read as UCS-4, so wchar_t has to
// be 32 bits wide.
void Wipe(void* data, size_t bytes) {
  if (data != nullptr && bytes != 0) {
    explicit_bzero(data, bytes);
  }
}

}  // namespace

void WQQT_LoadString(uint32_t id, QString& text) {
  wchar_t* loaded = WQRES_LoadString(id);
  text = QString::fromUcs4(reinterpret_cast<const uint*>(loaded));
  WQRES_FreeString(loaded);
}

// Surrogate pairs are joined: a QString of 3 QChars, one letter and one pair, gives 2 wide
// characters and a terminator, 12 bytes. The caller releases the result with free.
HRESULT WQQT_ToWideString(const QString& text, wchar_t** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  QVector<uint> ucs4 = text.toUcs4();
  const size_t count = static_cast<size_t>(ucs4.size());
  wchar_t* copy = static_cast<wchar_t*>(malloc((count + 1) * sizeof(wchar_t)));
  if (copy != nullptr) {
    for (size_t i = 0; i < count; ++i) {
      copy[i] = static_cast<wchar_t>(ucs4[static_cast<int>(i)]);
    }
    copy[count] = L'\0';
    *out = copy;
  }
  Wipe(ucs4.data(), count * sizeof(uint));
  return copy != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT WQQT_ToBstr(const QString& text, WQBstr* out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  wchar_t* wide = nullptr;
  HRESULT hr = WQQT_ToWideString(text, &wide);
  if (FAILED(hr)) {
    return hr;
  }
  WQBstr counted = WQBSTR_Alloc(wide);
  // Cleared before free, since the block goes back to the heap with its contents.
  Wipe(wide, wcslen(wide) * sizeof(wchar_t));
  free(wide);
  if (counted == nullptr) {
    return E_OUTOFMEMORY;
  }
  *out = counted;
  return S_OK;
}

HRESULT WQQT_ToUtf8(const QString& text, char** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  QByteArray utf8 = text.toUtf8();
  if (utf8.size() < 0) {
    return E_INVALID_DATA;
  }
  const size_t size = static_cast<size_t>(utf8.size());
  char* copy = static_cast<char*>(malloc(size + 1));
  if (copy != nullptr) {
    memcpy(copy, utf8.constData(), size);
    copy[size] = '\0';
    *out = copy;
  }
  Wipe(utf8.data(), size);
  return copy != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT WQQT_HtmlEscape(const wchar_t* text, uint32_t count, wchar_t** out) {
  if (text == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  const QString plain = QString::fromUcs4(reinterpret_cast<const uint*>(text), static_cast<int>(count));
  return WQQT_ToWideString(plain.toHtmlEscaped(), out);
}

// The items must come from malloc; null items do no harm. The list object stays the caller's and
// is emptied, so a second call frees nothing twice.
void WQQT_FreePointerList(QList<void*>* list) {
  if (list == nullptr) {
    return;
  }
  for (void* item : *list) {
    free(item);
  }
  list->clear();
}

HRESULT WQQT_FileTimeToDateTime(WQFileTime time, QDateTime* out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  uint64_t seconds = 0;
  WQTIME_FileTimeToUnix(time, &seconds);
  QDateTime value;
  value.setSecsSinceEpoch(static_cast<qint64>(seconds));
  *out = value;
  return S_OK;
}

// Every QString that shares the buffer keeps its length but reads as zeros afterwards, so call
// this only when no other holder needs the text. The variable itself ends up null.
void WQQT_WipeString(QString& text) {
  // The buffer is wiped in place, without detaching, so a copy shared with a
  // widget is wiped as well. Literals and raw data are not ours to write.
  QString::DataPtr data = text.data_ptr();
  if (!text.isEmpty() && !data->ref.isStatic() && data->alloc != 0) {
    Wipe(const_cast<QChar*>(text.constData()), static_cast<size_t>(text.size()) * sizeof(QChar));
  }
  text = QString();
}

QtMessageHandler WQQT_InstallMessageHandler() { return qInstallMessageHandler(WQQT_MessageHandler); }

// The message is passed as an argument and not as the format, so percent signs in it are printed
// as they are. File and function may be null in the context and are then printed as empty.
void WQQT_MessageHandler(QtMsgType, const QMessageLogContext& context, const QString& message) {
  wchar_t* text = nullptr;
  if (FAILED(WQQT_ToWideString(message, &text))) {
    return;
  }
  if (WQTRACE_IsDiagnosticTraceOpen()) {
    WQTraceFile* trace = WQTRACE_GetDiagnosticTrace();
    if (context.function != nullptr && strstr(context.function, WQQT_HTTP_SERVER_NAMESPACE) != nullptr) {
      WQTRACE_PrintfLine(trace, 3, L"%ls", text);
    } else {
      WQTRACE_PrintfLine(trace, 3, L"%ls (%hs:%u, %hs)", text, context.file != nullptr ? context.file : "",
                         static_cast<unsigned>(context.line), context.function != nullptr ? context.function : "");
    }
  }
  free(text);
}
