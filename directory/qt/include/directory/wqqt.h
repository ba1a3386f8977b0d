// Qt helpers of the sign-in dialog and of a GUI host's windows: text
// conversions and the Qt message handler, widget texts, forms and placement,
// images and icons. Everything but the conversions and the message handler
// runs on the Qt GUI thread. Forms, images and translations are resource
// files (WQRES_LoadResourceFile); a missing child widget gives
// E_QT_OBJECT_NOT_FOUND.
#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QSize>
#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtGui/QIcon>
#include <QtGui/QPixmap>

#include <cstdint>

#include "foundation/wqtypes.h"

class QAbstractButton;
class QAbstractScrollArea;
class QLabel;
class QMainWindow;
class QMenu;
class QObject;
class QWidget;
class QWizard;

// Resource files of the Qt side.
inline constexpr uint32_t WQQT_RES_TRANSLATION_FR = 6;
inline constexpr uint32_t WQQT_RES_PRODUCT_ICON = 14;
inline constexpr uint32_t WQQT_RES_MESSAGE_FORM = 150;
inline constexpr uint32_t WQQT_RES_SIGNIN_FORM = 153;

// --- texts and the message handler -------------------------------------------

void WQQT_LoadString(uint32_t id, QString& text);
// New malloc'd copies; intermediate buffers are wiped, so passwords may
// pass through them.
HRESULT WQQT_ToWideString(const QString& text, wchar_t** out);
HRESULT WQQT_ToBstr(const QString& text, WQBstr* out);
HRESULT WQQT_ToUtf8(const QString& text, char** out);
HRESULT WQQT_HtmlEscape(const wchar_t* text, uint32_t count, wchar_t** out);
void WQQT_FreePointerList(QList<void*>* list);
HRESULT WQQT_FileTimeToDateTime(WQFileTime time, QDateTime* out);
// Wipes the characters of a string and empties it; a buffer shared with a
// widget is wiped there too.
void WQQT_WipeString(QString& text);

// Messages of functions in this namespace are traced bare, others with
// their file, line and function.
inline constexpr const char* WQQT_HTTP_SERVER_NAMESPACE = "WQHttpServer::";
QtMessageHandler WQQT_InstallMessageHandler();
void WQQT_MessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// --- widget texts, forms and placement -------------------------------------------

HRESULT WQQT_SetActionText(uint32_t id, QObject* parent, const QString& name);
HRESULT WQQT_SetActionIconText(uint32_t id, QObject* parent, const QString& name);
HRESULT WQQT_EnableAction(uint32_t flag, QObject* parent, const QString& name);
HRESULT WQQT_ShowAction(uint32_t flag, QObject* parent, const QString& name);
HRESULT WQQT_SetActionStandardIcon(uint32_t icon, QObject* parent, const QString& name);
HRESULT WQQT_SetMenuTitle(uint32_t id, QObject* parent, const QString& name);
HRESULT WQQT_SetButtonText(uint32_t id, QObject* parent, const QString& name);
HRESULT WQQT_SetToolButtonStandardIcon(uint32_t icon, QObject* parent, const QString& name);
HRESULT WQQT_SetGroupBoxTitle(uint32_t id, QObject* parent, const QString& name);
HRESULT WQQT_SetPlaceholderText(uint32_t id, QObject* parent, const QString& name);
HRESULT WQQT_SetToolTip(uint32_t id, QObject* parent, const QString& name);
HRESULT WQQT_SetToolTipText(const wchar_t* text, QObject* parent, const QString& name);
HRESULT WQQT_ShowChild(QObject* parent, const QString& name, uint32_t flag);

// Elide modes are Qt::TextElideMode values; 3 keeps the whole text.
HRESULT WQQT_SetElidedLabelText(const QString& text, QLabel* label, const QString& styleSheet, int mode);
HRESULT WQQT_SetElidedLabelResource(uint32_t id, QLabel* label, const QString& styleSheet, int mode);
HRESULT WQQT_SetChildLabelText(const wchar_t* text, QObject* parent, const QString& name,
                               const QString& styleSheet, int mode);
HRESULT WQQT_SetChildLabelResource(uint32_t id, QObject* parent, const QString& name,
                                   const QString& styleSheet, int mode);

HRESULT WQQT_SetWindowTitle(uint32_t id, QWidget* widget);
void WQQT_SetWidgetTitle(QWidget* widget, uint32_t id);
HRESULT WQQT_SetRichToolTip(QWidget* widget, const wchar_t* title, const wchar_t* text);
HRESULT WQQT_AddMenuAction(QObject* receiver, QMenu* menu, uint32_t id, const char* slot, uint32_t disabled);
QWidget* WQQT_GetTopLevelWidget(QWidget* widget);
HRESULT WQQT_BringToFront(QWidget* widget);
uint32_t WQQT_ScaleToScreen(uint32_t pixels);
HRESULT WQQT_CenterOnScreen(QWidget* widget);
HRESULT WQQT_CenterWidget(QWidget* widget, QWidget* reference);
HRESULT WQQT_InstallTranslator(QObject* parent);

HRESULT WQQT_LoadFormLayout(uint32_t id, QWidget* widget);
HRESULT WQQT_LoadFormInto(uint32_t id, QWidget* widget);
HRESULT WQQT_LoadWizardPages(uint32_t id, QWizard* wizard);
HRESULT WQQT_LoadMainWindow(uint32_t id, QMainWindow** out);
HRESULT WQQT_CreateMessageWidget(uint32_t titleId, uint32_t textId, uint32_t icon, QWidget* parent,
                                 QWidget** out);

// --- images and icons ---------------------------------------------------------------

HRESULT WQQT_LoadIcon(uint32_t id, QIcon& icon);
HRESULT WQQT_SetButtonIcon(uint32_t id, QAbstractButton* button);
HRESULT WQQT_SetButtonIconSized(uint32_t id, QAbstractButton* button, const QSize& size);
HRESULT WQQT_SetLabelIcon(uint32_t id, QLabel* label, uint32_t size);
HRESULT WQQT_SetIconBackground(uint32_t id, QWidget* widget, uint32_t size);
HRESULT WQQT_SetButtonImageIcon(uint32_t id, QObject* parent, const QString& name);
HRESULT WQQT_SetActionImageIcon(uint32_t id, QObject* parent, const QString& name);
HRESULT WQQT_SetApplicationIcon(void* ignored, uint32_t id);
HRESULT WQQT_GetStandardIcon(uint32_t icon, QIcon& out);
// Sample files of each suffix live in a private folder of this process
// (mkdtemp under TMP, else /tmp), removed at exit.
HRESULT WQQT_GetFileTypeIcon(const QString* path, uint32_t isFile, uint32_t useCache, QIcon* out);

HRESULT WQQT_SetLabelImage(uint32_t id, QLabel* label);
HRESULT WQQT_SetChildLabelImage(uint32_t id, QObject* parent, const QString& name);
HRESULT WQQT_OverlayLabelImage(uint32_t id, QLabel* label);
HRESULT WQQT_OverlayChildLabelImage(uint32_t id, QObject* parent, const QString& name);
HRESULT WQQT_SetBackgroundImage(uint32_t id, QWidget* widget);
HRESULT WQQT_SetChildBackgroundImage(uint32_t id, QObject* parent, const QString& name);
HRESULT WQQT_SetBackgroundFrame(uint32_t id, uint32_t width, uint32_t height, uint32_t index, QWidget* widget);
HRESULT WQQT_DrawCornerImage(uint32_t id, QAbstractScrollArea* area);
HRESULT WQQT_SetColourDotBackground(const QColor& colour, QWidget* widget);
HRESULT WQQT_GetPngSize(const QPixmap* pixmap, uint32_t* size);
HRESULT WQQT_WriteIcoFile(const QList<QPixmap*>& pixmaps, const wchar_t* path);

// Frames of equal size side by side in one image.
struct WQQtImageStrip {
  QPixmap pixmap;
  uint32_t frameWidth = 0;
  uint32_t frameHeight = 0;

  HRESULT Load(uint32_t id, uint32_t width, uint32_t height);
  HRESULT CopyFrame(uint32_t index, QPixmap* out) const;
};
