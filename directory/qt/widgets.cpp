// Widget texts from the catalogue, labels, forms from ".ui" resources,
// the message widget, the French Qt translation and window placement.
#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QRegularExpression>
#include <QtCore/QTranslator>
#include <QtGui/QFontMetrics>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtUiTools/QUiLoader>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAction>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QMenu>
#include <QtWidgets/QStyle>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWizard>

#include <cstdlib>
#include <cwchar>

#include "directory/wqqt.h"
#include "foundation/wqmsgtext.h"
#include "qt/qt_internal.h"

namespace wqqt {

// Gives widgets their texts, icons and forms from numbered catalogue entries and resources. The
// setters for named children look the child up under a parent object and return
// E_QT_OBJECT_NOT_FOUND when it is missing. Forms are read into memory, built by QUiLoader and
// then handed over to the widget, wizard or window the caller wants. Other functions place windows
// and install a translation. The last screen density read is the only state that changes between
// calls, and as the code works on widgets it belongs on the GUI thread.
HRESULT ReadResource(uint32_t id, QByteArray* bytes) {
  uint8_t* data = nullptr;
  uint32_t size = 0;
  HRESULT hr = WQRES_LoadResourceFile(id, &data, &size);
  if (FAILED(hr)) {
    return hr;
  }
  *bytes = QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size));
  free(data);
  return S_OK;
}

QString Text(uint32_t id) {
  QString text;
  WQQT_LoadString(id, text);
  return text;
}

QIcon StandardIcon(uint32_t icon) {
  return QApplication::style()->standardIcon(static_cast<QStyle::StandardPixmap>(icon));
}

void SetBackgroundBrush(QWidget* widget, const QBrush& brush) {
  QPalette palette = widget->palette();
  palette.setBrush(widget->backgroundRole(), brush);
  widget->setPalette(palette);
}

}  // namespace wqqt

using wqqt::FindChild;
using wqqt::Text;

namespace {

// Builds a form resource; parent NULL gives a top-level widget.
HRESULT LoadForm(uint32_t id, QWidget* parent, QWidget** out) {
  QByteArray bytes;
  HRESULT hr = wqqt::ReadResource(id, &bytes);
  if (FAILED(hr)) {
    return hr;
  }
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::ReadOnly)) {
    return E_FAIL;
  }
  QUiLoader loader;
  QWidget* loaded = loader.load(&buffer, parent);
  if (loaded == nullptr) {
    return E_QT_OBJECT_NOT_FOUND;
  }
  *out = loaded;
  return S_OK;
}

// Finds the child by type and name and runs apply on it, so a child of the right name but another
// type counts as missing. apply runs before the return, so the lambdas may capture by reference.
template <class T, class F>
HRESULT OnChild(QObject* parent, const QString& name, F apply) {
  T* child = FindChild<T>(parent, name);
  if (child == nullptr) {
    return E_QT_OBJECT_NOT_FOUND;
  }
  apply(child);
  return S_OK;
}

QScreen* FirstScreen() {
  const QList<QScreen*> screens = QGuiApplication::screens();
  return screens.isEmpty() ? nullptr : screens.first();
}

float g_dotsPerInch = 0.0f;

}  // namespace

HRESULT WQQT_SetActionText(uint32_t id, QObject* parent, const QString& name) {
  return OnChild<QAction>(parent, name, [&](QAction* a) { a->setText(Text(id)); });
}

HRESULT WQQT_SetActionIconText(uint32_t id, QObject* parent, const QString& name) {
  return OnChild<QAction>(parent, name, [&](QAction* a) { a->setIconText(Text(id)); });
}

// Any nonzero flag enables the action, not just 1.
HRESULT WQQT_EnableAction(uint32_t flag, QObject* parent, const QString& name) {
  return OnChild<QAction>(parent, name, [&](QAction* a) { a->setEnabled(flag != 0); });
}

HRESULT WQQT_ShowAction(uint32_t flag, QObject* parent, const QString& name) {
  return OnChild<QAction>(parent, name, [&](QAction* a) { a->setVisible(flag != 0); });
}

HRESULT WQQT_SetActionStandardIcon(uint32_t icon, QObject* parent, const QString& name) {
  return OnChild<QAction>(parent, name, [&](QAction* a) { a->setIcon(wqqt::StandardIcon(icon)); });
}

HRESULT WQQT_SetMenuTitle(uint32_t id, QObject* parent, const QString& name) {
  return OnChild<QMenu>(parent, name, [&](QMenu* m) { m->setTitle(Text(id)); });
}

HRESULT WQQT_SetButtonText(uint32_t id, QObject* parent, const QString& name) {
  return OnChild<QAbstractButton>(parent, name, [&](QAbstractButton* b) { b->setText(Text(id)); });
}

HRESULT WQQT_SetToolButtonStandardIcon(uint32_t icon, QObject* parent, const QString& name) {
  return OnChild<QToolButton>(parent, name, [&](QToolButton* b) { b->setIcon(wqqt::StandardIcon(icon)); });
}

HRESULT WQQT_SetGroupBoxTitle(uint32_t id, QObject* parent, const QString& name) {
  return OnChild<QGroupBox>(parent, name, [&](QGroupBox* g) { g->setTitle(Text(id)); });
}

HRESULT WQQT_SetPlaceholderText(uint32_t id, QObject* parent, const QString& name) {
  return OnChild<QLineEdit>(parent, name, [&](QLineEdit* e) { e->setPlaceholderText(Text(id)); });
}

HRESULT WQQT_SetToolTip(uint32_t id, QObject* parent, const QString& name) {
  return OnChild<QWidget>(parent, name, [&](QWidget* w) { w->setToolTip(Text(id)); });
}

HRESULT WQQT_SetToolTipText(const wchar_t* text, QObject* parent, const QString& name) {
  return OnChild<QWidget>(parent, name, [&](QWidget* w) {
    w->setToolTip(text != nullptr ? QString::fromWCharArray(text) : QString());
  });
}

HRESULT WQQT_ShowChild(QObject* parent, const QString& name, uint32_t flag) {
  if (parent == nullptr) {
    return E_INVALIDARG;
  }
  return OnChild<QWidget>(parent, name, [&](QWidget* w) { w->setVisible(flag != 0); });
}

// The text is shortened once, to the width the label has now. A later resize does not shorten or
// restore it, so call this after the label has its size, or again when that changes.
HRESULT WQQT_SetElidedLabelText(const QString& text, QLabel* label, const QString& styleSheet, int mode) {
  if (label == nullptr) {
    return E_INVALIDARG;
  }
  // Mnemonic markers: "&x" loses its ampersand, "&&x" both of them.
  static const QRegularExpression kMarker(QStringLiteral("&\\S"));
  QString clean = text;
  // Each turn removes one ampersand and searches again from the start, so the text shrinks and the
  // loop ends. An ampersand before a space or at the end stays: "R&D" becomes "RD", "R & D" is
  // unchanged.
  for (QRegularExpressionMatch m = kMarker.match(clean); m.hasMatch(); m = kMarker.match(clean)) {
    clean.remove(m.capturedStart(), 1);
  }
  const QFontMetrics metrics(label->font());
  label->setText(metrics.elidedText(clean, static_cast<Qt::TextElideMode>(mode), label->geometry().width()));
  // A null style sheet keeps the label's present one; an empty but non-null string clears it.
  if (!styleSheet.isNull()) {
    label->setStyleSheet(styleSheet);
  }
  return S_OK;
}

HRESULT WQQT_SetElidedLabelResource(uint32_t id, QLabel* label, const QString& styleSheet, int mode) {
  if (label == nullptr) {
    return E_INVALIDARG;
  }
  return WQQT_SetElidedLabelText(Text(id), label, styleSheet, mode);
}

HRESULT WQQT_SetChildLabelText(const wchar_t* text, QObject* parent, const QString& name,
                               const QString& styleSheet, int mode) {
  QLabel* label = FindChild<QLabel>(parent, name);
  if (label == nullptr) {
    return E_QT_OBJECT_NOT_FOUND;
  }
  return WQQT_SetElidedLabelText(text != nullptr ? QString::fromWCharArray(text) : QString(), label,
                                 styleSheet, mode);
}

HRESULT WQQT_SetChildLabelResource(uint32_t id, QObject* parent, const QString& name,
                                   const QString& styleSheet, int mode) {
  QLabel* label = FindChild<QLabel>(parent, name);
  if (label == nullptr) {
    return E_QT_OBJECT_NOT_FOUND;
  }
  return WQQT_SetElidedLabelResource(id, label, styleSheet, mode);
}

HRESULT WQQT_SetWindowTitle(uint32_t id, QWidget* widget) {
  if (widget == nullptr) {
    return E_INVALIDARG;
  }
  widget->setWindowTitle(Text(id));
  return S_OK;
}

// For callers that do not need the result; a null widget is ignored.
void WQQT_SetWidgetTitle(QWidget* widget, uint32_t id) { WQQT_SetWindowTitle(id, widget); }

HRESULT WQQT_SetRichToolTip(QWidget* widget, const wchar_t* title, const wchar_t* text) {
  if (widget == nullptr || text == nullptr) {
    return E_INVALIDARG;
  }
  const QString body = QString::fromWCharArray(text);
  if (title == nullptr) {
    widget->setToolTip(body);
  } else {
    // The two-argument form of arg fills both places in one pass. With two chained calls, a "%2"
    // inside the title would be taken for the place of the body.
    widget->setToolTip(QStringLiteral("<h4>%1</h4><p>%2</p>").arg(QString::fromWCharArray(title), body));
  }
  return S_OK;
}

// slot must be written with the SLOT macro, as the connection is made by text. The last parameter
// works the other way round from WQQT_EnableAction: 0 gives an enabled entry.
HRESULT WQQT_AddMenuAction(QObject* receiver, QMenu* menu, uint32_t id, const char* slot, uint32_t disabled) {
  if (receiver == nullptr || menu == nullptr || slot == nullptr) {
    return E_INVALIDARG;
  }
  const QString text = Text(id);
  if (text.isEmpty()) {
    return E_INVALID_DATA;
  }
  QAction* action = menu->addAction(text);
  action->setEnabled(disabled == 0);
  // The leading 2 is the mark that the SIGNAL macro puts before a signature.
  QObject::connect(action, "2triggered(bool)", receiver, slot);
  return S_OK;
}

// Starts with the widget itself. Dialogs, tool windows and tool tips carry the Qt::Window bit as
// well, so the search stops at them even when they have a parent.
QWidget* WQQT_GetTopLevelWidget(QWidget* widget) {
  for (QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if ((w->windowFlags() & Qt::Window) != 0) {
      return w;
    }
  }
  return nullptr;
}

HRESULT WQQT_BringToFront(QWidget* widget) {
  if (widget == nullptr) {
    return E_INVALIDARG;
  }
  widget->show();
  widget->raise();
  widget->activateWindow();
  return S_OK;
}

// Scales from a base of 96 dots per inch and drops the fraction: 100 pixels on a 144 dpi screen
// give 150. The density is read again on each call while a screen exists.
uint32_t WQQT_ScaleToScreen(uint32_t pixels) {
  if (QScreen* screen = FirstScreen()) {
    g_dotsPerInch = static_cast<float>(screen->physicalDotsPerInchX());
  }
  return static_cast<uint32_t>(static_cast<float>(pixels) * (g_dotsPerInch / 96.0f));
}

HRESULT WQQT_CenterOnScreen(QWidget* widget) {
  if (widget == nullptr) {
    return E_INVALIDARG;
  }
  QScreen* screen = FirstScreen();
  if (screen == nullptr) {
    return E_UNEXPECTED;
  }
  const QRect area = screen->geometry();
  const int width = qMin(widget->width(), area.width());
  const int height = qMin(widget->height(), area.height());
  // The size is cut to the screen first, so the position cannot become negative. A 450 by 200
  // widget on a 1920 by 1080 screen goes to 735, 440.
  widget->setGeometry((area.width() - width) / 2, (area.height() - height) / 2, width, height);
  return S_OK;
}

HRESULT WQQT_CenterWidget(QWidget* widget, QWidget* reference) {
  if (widget == nullptr) {
    return E_INVALIDARG;
  }
  if (reference == nullptr) {
    const HRESULT hr = WQQT_CenterOnScreen(widget);
    return SUCCEEDED(hr) ? S_OK : hr;
  }
  const QRect frame = reference->frameGeometry();
  const QRect own = widget->frameGeometry();
  // Works with the frames, so title bars count. QRect's right is left + width - 1: a reference at
  // left 100 and 800 wide has right 899 and its middle at 499, and a widget 450 wide moves to 499
  // - 225 = 274.
  widget->move((frame.left() + frame.right()) / 2 - own.width() / 2,
               (frame.top() + frame.bottom()) / 2 - own.height() / 2);
  return S_OK;
}

HRESULT WQQT_InstallTranslator(QObject* parent) {
  uint32_t language = 0;
  WQRES_GetLanguageId(&language);
  // Other languages need no translator, which is a success and not an error.
  if (language != 1036) {
    return S_OK;
  }
  QByteArray bytes;
  HRESULT hr = wqqt::ReadResource(WQQT_RES_TRANSLATION_FR, &bytes);
  if (FAILED(hr)) {
    return hr;
  }
  // The translator reads the data in place, so it keeps its own copy.
  uchar* data = static_cast<uchar*>(malloc(static_cast<size_t>(bytes.size()) + 1));
  if (data == nullptr) {
    return E_OUTOFMEMORY;
  }
  memcpy(data, bytes.constData(), static_cast<size_t>(bytes.size()));
  QTranslator* translator = new QTranslator(parent);
  // Ties the buffer to the translator's life. The signal comes from the QObject destructor, after
  // the translator's own has run, so the data is still there for as long as it can be read.
  QObject::connect(translator, &QObject::destroyed, [data]() { free(data); });
  translator->load(data, bytes.size(), QString());
  QCoreApplication::installTranslator(translator);
  return S_OK;
}

// The widget must not have a layout yet, because Qt refuses a second one and the form's widgets
// would then be deleted with the shell. For the same reason the form needs a layout at its top
// level.
HRESULT WQQT_LoadFormLayout(uint32_t id, QWidget* widget) {
  if (widget == nullptr) {
    return E_INVALIDARG;
  }
  QWidget* loaded = nullptr;
  HRESULT hr = LoadForm(id, widget, &loaded);
  if (FAILED(hr)) {
    return hr;
  }
  if (loaded->layout() != nullptr) {
    // setLayout takes the layout over with the widgets it holds; the empty
    // shell of the form would otherwise lie over them.
    widget->setLayout(loaded->layout());
  }
  delete loaded;
  return S_OK;
}

// Keeps the form's root widget, unlike WQQT_LoadFormLayout, and lets it fill the target through a
// layout without margins. Use it when the root itself matters.
HRESULT WQQT_LoadFormInto(uint32_t id, QWidget* widget) {
  if (widget == nullptr) {
    return E_INVALIDARG;
  }
  QWidget* loaded = nullptr;
  HRESULT hr = LoadForm(id, widget, &loaded);
  if (FAILED(hr)) {
    return hr;
  }
  QVBoxLayout* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(loaded);
  return S_OK;
}

HRESULT WQQT_LoadWizardPages(uint32_t id, QWizard* wizard) {
  if (wizard == nullptr) {
    return E_INVALIDARG;
  }
  QWidget* loaded = nullptr;
  HRESULT hr = LoadForm(id, nullptr, &loaded);
  if (FAILED(hr)) {
    return hr;
  }
  QWizard* source = qobject_cast<QWizard*>(loaded);
  if (source == nullptr) {
    delete loaded;
    return E_QT_OBJECT_NOT_FOUND;
  }
  // Page numbers must run from 0 without a gap, as the first missing number ends the loop. setPage
  // gives the page a new parent, so deleting the source wizard afterwards does not delete it.
  for (int page = 0; source->page(page) != nullptr; ++page) {
    wizard->setPage(page, source->page(page));
  }
  delete loaded;
  return S_OK;
}

HRESULT WQQT_LoadMainWindow(uint32_t id, QMainWindow** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  QWidget* loaded = nullptr;
  HRESULT hr = LoadForm(id, nullptr, &loaded);
  if (FAILED(hr)) {
    return hr;
  }
  *out = qobject_cast<QMainWindow*>(loaded);
  if (*out == nullptr) {
    delete loaded;
  }
  return S_OK;
}

// On failure the half-built widget is deleted and the out parameter is left alone. On success the
// parent, if there is one, deletes the widget; otherwise the caller has to.
HRESULT WQQT_CreateMessageWidget(uint32_t titleId, uint32_t textId, uint32_t icon, QWidget* parent,
                                 QWidget** out) {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  QWidget* widget = new QWidget();
  HRESULT hr = WQQT_LoadFormLayout(WQQT_RES_MESSAGE_FORM, widget);
  if (SUCCEEDED(hr)) {
    // setParent with flags keeps it a window of its own even with a parent; without them it would
    // be drawn inside the parent.
    widget->setParent(parent, Qt::ToolTip);
    hr = WQQT_SetChildLabelResource(titleId, widget, QStringLiteral("TitleLabel"), QString(), Qt::ElideNone);
  }
  if (SUCCEEDED(hr)) {
    // Needs no null check: the call above has just found a label of this name.
    QLabel* title = FindChild<QLabel>(widget, QStringLiteral("TitleLabel"));
    QFont font = title->font();
    // 75 is QFont::Bold on the weight scale of Qt 5.
    font.setWeight(75);
    font.setUnderline(true);
    font.setPointSizeF(font.pointSizeF() + 2);
    title->setFont(font);
    hr = WQQT_SetChildLabelResource(textId, widget, QStringLiteral("TextLabel"), QString(), Qt::ElideNone);
  }
  QWidget* iconWidget = SUCCEEDED(hr) ? FindChild<QWidget>(widget, QStringLiteral("IconWidget")) : nullptr;
  if (SUCCEEDED(hr) && iconWidget == nullptr) {
    hr = E_QT_OBJECT_NOT_FOUND;
  }
  if (FAILED(hr)) {
    delete widget;
    return hr;
  }
  // The icon is painted as a background texture, so it repeats if the widget is larger than the
  // pixmap.
  wqqt::SetBackgroundBrush(iconWidget, QBrush(wqqt::StandardIcon(icon).pixmap(32, 32, QIcon::Normal, QIcon::Off)));
  *out = widget;
  return S_OK;
}
