// The Qt helpers under the dialog: conversions and the message handler,
// labels, forms, placement, icons and ".ico" files. Icon files written here
// are read back by Qt's own ICO reader.
#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtGui/QImageReader>
#include <QtGui/QPainter>
#include <QtGui/QScreen>
#include <QtWidgets/QAction>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QMenu>
#include <QtWidgets/QStyle>
#include <QtWidgets/QWizard>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "directory/wqqt.h"
#include "foundation/wqmsgtext.h"
#include "foundation/wqstring.h"
#include "foundation/wqtrace.h"
#include "support/qt_harness.h"
#include "testenv.h"

namespace {

// Exercises the Qt helpers on real widgets, the resource catalogue and files in temporary folders,
// comparing the outcome with catalogue texts, pixels or raw bytes. Take, Catalogue and ReadTrace
// turn C strings and trace files into std::wstring, so that a check can compare by value and the
// source is freed; Take shows a null pointer as a visible marker. Some tests change state of the
// whole process, namely TMP, the open catalogue and the chosen language, and reset it in their
// last steps, because later tests run in the same process.
std::wstring Take(wchar_t* text) {
  std::wstring copy = text != nullptr ? text : L"<null>";
  free(text);
  return copy;
}

// Expected texts come from the catalogue itself, so the checks hold in whatever language it is
// open. The id must load, since a wstring cannot be built from null, and the text goes back
// through WQRES_FreeString, not free.
std::wstring Catalogue(uint32_t id) {
  wchar_t* text = WQRES_LoadString(id);
  std::wstring copy = text;
  WQRES_FreeString(text);
  return copy;
}

// The text of a UTF-32 trace file without its byte-order mark.
std::wstring ReadTrace(const std::string& path) {
  const std::string bytes = vyrtest::ReadFile(path);
  std::wstring text;
  // Starts at 4 to step over the mark; an incomplete character at the end is ignored. A file of 12
  // bytes gives two characters.
  for (size_t i = 4; i + 4 <= bytes.size(); i += 4) {
    uint32_t c = 0;
    memcpy(&c, bytes.data() + i, 4);
    text += static_cast<wchar_t>(c);
  }
  return text;
}

TEST(QtTexts, WideAndNarrowCopies) {
  // A character outside the BMP is a surrogate pair in the QString and one
  // UTF-32 character in the copy, the NUL right after it.
  const QString clef = QString::fromUcs4(reinterpret_cast<const uint*>(U"a\U0001D11Eb"));
  ASSERT_EQ(clef.size(), 4);
  wchar_t* wide = nullptr;
  ASSERT_EQ(WQQT_ToWideString(clef, &wide), S_OK);
  EXPECT_EQ(wcslen(wide), 3u);
  EXPECT_EQ(wide[1], static_cast<wchar_t>(0x1D11E));
  free(wide);
  // A null QString still yields an allocated, empty string that the caller has to free.
  ASSERT_EQ(WQQT_ToWideString(QString(), &wide), S_OK);
  EXPECT_EQ(wide[0], L'\0');
  free(wide);

  WQBstr counted = nullptr;
  ASSERT_EQ(WQQT_ToBstr(clef, &counted), S_OK);
  // The length is in bytes and leaves out the terminator: three characters of 4 bytes make 12 on
  // Linux.
  EXPECT_EQ(WQBSTR_ByteLen(counted), 3 * sizeof(wchar_t));
  WQBSTR_Free(counted);

  char* utf8 = nullptr;
  EXPECT_EQ(WQQT_ToUtf8(clef, nullptr), E_INVALIDARG);
  ASSERT_EQ(WQQT_ToUtf8(clef, &utf8), S_OK);
  // The literal is split because a hex escape takes as many hex digits as follow; an adjoining b
  // would become part of \x9E.
  EXPECT_STREQ(utf8, "a\xF0\x9D\x84\x9E" "b");
  free(utf8);

  wchar_t* escaped = nullptr;
  EXPECT_EQ(WQQT_HtmlEscape(nullptr, 0, &escaped), E_INVALIDARG);
  // The count bounds the input, not the NUL: the tag takes 12 characters, the entity 5 and the
  // closing tag 4, which makes 21, so " tail" is left out. The ampersand of an existing entity is
  // escaped once more.
  ASSERT_EQ(WQQT_HtmlEscape(L"<a href=\"x\">&amp;</a> tail", 21, &escaped), S_OK);
  EXPECT_EQ(Take(escaped), L"&lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt;");

  QString text;
  WQQT_LoadString(0x60011, text);
  EXPECT_EQ(text.toStdWString(), Catalogue(0x60011));
  // An id without a text gives a placeholder with the id in decimal, here [RESID458751].
  WQQT_LoadString(0x6FFFF, text);
  EXPECT_EQ(text, QStringLiteral("[RESID%1]").arg(0x6FFFF));

  QString secret = QString::fromLatin1("hunter2");
  QString shared = secret;
  // The dialog's destructor depends on this: it wipes a copy of the password that shares its
  // buffer with the input field.
  WQQT_WipeString(secret);
  EXPECT_TRUE(secret.isNull());
  EXPECT_EQ(shared, QString(7, QChar(0))) << "the shared buffer is wiped, not left behind";
  QString literal = QStringLiteral("read-only");
  WQQT_WipeString(literal);  // not written: it lives in read-only memory
  EXPECT_TRUE(literal.isNull());
  EXPECT_EQ(QStringLiteral("read-only"), QString::fromLatin1("read-only"));

  // The entries come from malloc because the helper releases them as such; a null entry and a null
  // list are both accepted.
  QList<void*> list = {malloc(3), malloc(5), nullptr};
  WQQT_FreePointerList(&list);
  EXPECT_TRUE(list.isEmpty());
  WQQT_FreePointerList(nullptr);

  QDateTime when;
  // File times count units of 100 ns from 1601, and the first constant is the Unix epoch on that
  // scale. One day plus one second is added, so 86400 + 1 seconds must come out.
  ASSERT_EQ(WQQT_FileTimeToDateTime(116444736000000000ull + 86400ull * 10000000ull + 10000000ull, &when), S_OK);
  EXPECT_EQ(when.toSecsSinceEpoch(), 86401);
}

TEST(QtTexts, MessageHandlerWritesOnlyAnOpenDiagnosticTrace) {
  vyrtest::TempDir folder;
  const char* oldTmp = getenv("TMP");
  // Copied, because the pointer from getenv may no longer be valid after setenv.
  const std::string savedTmp = oldTmp != nullptr ? oldTmp : "";
  // Has to precede the path query and the opening of the trace, so that both refer to the
  // temporary folder.
  setenv("TMP", folder.path().c_str(), 1);
  wchar_t* path = nullptr;
  ASSERT_EQ(WQTRACE_DiagnosticTracePath(L"qthandler", &path), S_OK);
  const std::wstring widePath = path;
  free(path);
  const std::string file(widePath.begin(), widePath.end());

  // The contexts are built by hand, so file, line and function are known exactly. A function
  // within WQHttpServer is logged as the bare message; for others the place is appended in
  // parentheses.
  const QMessageLogContext server("server.cpp", 12, "void WQHttpServer::Listener::run()", "default");
  const QMessageLogContext other("dialog.cpp", 34, "void Other::show()", "default");
  WQQT_MessageHandler(QtWarningMsg, other, QStringLiteral("before the trace"));
  ASSERT_EQ(WQTRACE_OpenDiagnosticTrace(WQTRACE_FLAG_NO_TIME, L"qthandler"), S_OK);
  WQQT_MessageHandler(QtWarningMsg, server, QStringLiteral("request served"));
  WQQT_MessageHandler(QtCriticalMsg, other, QStringLiteral("no \u00e9cran"));
  // The handler is also tried through Qt itself. The previous one is put back right after the
  // single warning, so later Qt messages take their usual way.
  QtMessageHandler previous = WQQT_InstallMessageHandler();
  qWarning("through Qt %d", 5);
  qInstallMessageHandler(previous);
  WQTRACE_CloseDiagnosticTrace();
  // Read before the last message is sent; the second read at the end must match this one.
  const std::wstring written = ReadTrace(file);
  WQQT_MessageHandler(QtWarningMsg, other, QStringLiteral("after the trace"));
  if (oldTmp != nullptr) {
    setenv("TMP", savedTmp.c_str(), 1);
  } else {
    unsetenv("TMP");
  }

  EXPECT_EQ(written.find(L"before the trace"), std::wstring::npos);
  EXPECT_NE(written.find(L"request served\n"), std::wstring::npos) << "bare line for the server's namespace";
  EXPECT_NE(written.find(L"no \u00e9cran (dialog.cpp:34, void Other::show())\n"), std::wstring::npos);
  // Which file, line and function qWarning records depends on how the test is built, so the check
  // stops at the opening parenthesis.
  EXPECT_NE(written.find(L"through Qt 5 ("), std::wstring::npos);
  EXPECT_EQ(ReadTrace(file), written) << "nothing is written once the trace is closed";
}

// At a width of 2000 the short texts fit, so the table tests only how & markers are removed. The
// label is then narrowed to 60 pixels to force eliding.
TEST(QtWidgets, ElidedLabels) {
  QLabel label;
  label.setGeometry(0, 0, 2000, 30);
  struct Case {
    const char* text;
    int mode;
    const char* shown;
  };
  const Case cases[] = {
      {"&File", Qt::ElideNone, "File"},
      {"Save &&As", Qt::ElideNone, "Save As"},
      {"fish & chips", Qt::ElideNone, "fish & chips"},  // a marker before a blank stays
      {"a&b&c", Qt::ElideRight, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(WQQT_SetElidedLabelText(QString::fromUtf8(c.text), &label, QString(), c.mode), S_OK);
    EXPECT_EQ(label.text(), QString::fromUtf8(c.shown));
  }
  const QString longText(200, QChar('w'));
  label.setGeometry(0, 0, 60, 30);
  // 200 wide letters cannot fit in 60 pixels, so the text is cut and ends in the single ellipsis
  // character U+2026. ElideNone keeps the full text even though it does not fit.
  WQQT_SetElidedLabelText(longText, &label, QString(), Qt::ElideRight);
  EXPECT_LT(label.text().size(), longText.size());
  EXPECT_TRUE(label.text().endsWith(QChar(0x2026)));
  WQQT_SetElidedLabelText(longText, &label, QString(), Qt::ElideNone);
  EXPECT_EQ(label.text(), longText);

  label.setStyleSheet(QStringLiteral("color: red;"));
  WQQT_SetElidedLabelText(QStringLiteral("x"), &label, QString(), Qt::ElideNone);
  EXPECT_EQ(label.styleSheet(), QStringLiteral("color: red;")) << "a null style sheet leaves it";
  WQQT_SetElidedLabelText(QStringLiteral("x"), &label, QStringLiteral(""), Qt::ElideNone);
  EXPECT_EQ(label.styleSheet(), QString()) << "an empty one is applied";
  EXPECT_EQ(WQQT_SetElidedLabelText(QStringLiteral("x"), nullptr, QString(), 3), E_INVALIDARG);
}

// The edit and the action are children of inner, not of parent, so the setters succeed only if the
// search goes below the first level.
TEST(QtWidgets, ChildSettersFindByNameAtAnyDepth) {
  QWidget parent;
  QWidget* inner = new QWidget(&parent);
  QLineEdit* edit = new QLineEdit(inner);
  edit->setObjectName(QStringLiteral("edit"));
  QAction* action = new QAction(inner);
  action->setObjectName(QStringLiteral("act"));
  EXPECT_EQ(WQQT_SetPlaceholderText(0x6000D, &parent, QStringLiteral("edit")), S_OK);
  EXPECT_EQ(edit->placeholderText().toStdWString(), Catalogue(0x6000D));
  EXPECT_EQ(WQQT_SetActionText(0x60010, &parent, QStringLiteral("act")), S_OK);
  EXPECT_EQ(action->text().toStdWString(), Catalogue(0x60010));
  EXPECT_EQ(WQQT_EnableAction(0, &parent, QStringLiteral("act")), S_OK);
  EXPECT_FALSE(action->isEnabled());
  EXPECT_EQ(WQQT_SetToolTipText(L"tip", &parent, QStringLiteral("edit")), S_OK);
  EXPECT_EQ(edit->toolTip(), QStringLiteral("tip"));
  // The right name on the wrong class is not found.
  EXPECT_EQ(WQQT_SetActionText(0x60010, &parent, QStringLiteral("edit")), E_QT_OBJECT_NOT_FOUND);
  EXPECT_EQ(WQQT_SetMenuTitle(0x60010, &parent, QStringLiteral("missing")), E_QT_OBJECT_NOT_FOUND);
  EXPECT_EQ(WQQT_ShowChild(nullptr, QStringLiteral("edit"), 1), E_INVALIDARG);

  // Without a title the body is used as it is; with one the tip becomes HTML with a heading and a
  // paragraph.
  EXPECT_EQ(WQQT_SetRichToolTip(edit, nullptr, L"plain"), S_OK);
  EXPECT_EQ(edit->toolTip(), QStringLiteral("plain"));
  EXPECT_EQ(WQQT_SetRichToolTip(edit, L"Title", L"body"), S_OK);
  EXPECT_EQ(edit->toolTip(), QStringLiteral("<h4>Title</h4><p>body</p>"));

  EXPECT_EQ(WQQT_GetTopLevelWidget(edit), &parent);
  EXPECT_EQ(WQQT_GetTopLevelWidget(nullptr), nullptr);

  QMenu menu;
  QCheckBox receiver;
  EXPECT_EQ(WQQT_AddMenuAction(&receiver, &menu, 0x6000F, SLOT(toggle()), 0), S_OK);
  // A refused call must add nothing, so the menu still has one entry after the two calls.
  EXPECT_EQ(WQQT_AddMenuAction(&receiver, &menu, 0x6000F, nullptr, 0), E_INVALIDARG);
  ASSERT_EQ(menu.actions().size(), 1);
  EXPECT_EQ(menu.actions()[0]->text().toStdWString(), Catalogue(0x6000F));
  // Triggering the entry calls the check box's own toggle slot, which turns it from unchecked to
  // checked.
  menu.actions()[0]->trigger();
  EXPECT_TRUE(receiver.isChecked()) << "the action is connected to the slot";
}

TEST(QtWidgets, PlacementOnTheFirstScreen) {
  const QRect screen = QGuiApplication::screens().first()->geometry();
  QWidget big;
  // A widget larger than the screen is cut down to the screen's size and put at its corner, rather
  // than centred at negative coordinates.
  big.resize(screen.width() + 500, screen.height() + 500);
  ASSERT_EQ(WQQT_CenterOnScreen(&big), S_OK);
  EXPECT_EQ(big.geometry(), QRect(0, 0, screen.width(), screen.height()));
  QWidget small;
  // Odd sizes show that halves are rounded down: on a screen 1024 wide, x is (1024 - 201) / 2 =
  // 411.
  small.resize(201, 101);
  ASSERT_EQ(WQQT_CenterOnScreen(&small), S_OK);
  EXPECT_EQ(small.geometry(), QRect((screen.width() - 201) / 2, (screen.height() - 101) / 2, 201, 101));
  const float dpi = static_cast<float>(QGuiApplication::screens().first()->physicalDotsPerInchX());
  ASSERT_GT(dpi, 0.0f);
  // 960 pixels at 96 to the inch are ten inches, hence ten times the dpi; the tolerance of 1
  // allows for rounding to whole pixels.
  EXPECT_NEAR(WQQT_ScaleToScreen(960), dpi * 10.0f, 1.0f) << "96 pixels are one inch";
  EXPECT_EQ(WQQT_ScaleToScreen(0), 0u);
}

TEST(QtForms, FormsFromResources) {
  QWidget host;
  ASSERT_EQ(WQQT_LoadFormLayout(WQQT_RES_SIGNIN_FORM, &host), S_OK);
  ASSERT_NE(host.layout(), nullptr);
  // The sign-in dialog looks these names up in its Init, which fails when a widget it needs is
  // missing. Renaming one in the form therefore breaks the dialog.
  for (const char* name : {"_leUserName_", "_lePassword_", "_AcceptBtn_", "_RejectBtn_", "_cbRememberPwd_",
                           "_IconProductLbl_", "_ErrorLbl_", "_SubTitleLbl_"}) {
    EXPECT_NE(host.findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
  }
  // The form already hides the password by itself; the dialog sets the same mode again after
  // loading.
  EXPECT_EQ(host.findChild<QLineEdit*>(QStringLiteral("_lePassword_"))->echoMode(), QLineEdit::Password);
  QWidget into;
  EXPECT_EQ(WQQT_LoadFormInto(WQQT_RES_MESSAGE_FORM, &into), S_OK);
  EXPECT_NE(into.findChild<QLabel*>(QStringLiteral("TitleLabel")), nullptr);

  // The sign-in form has no wizard pages, and that is an error here. Asking it for a main window,
  // below, succeeds and yields null instead.
  QWizard wizard;
  EXPECT_EQ(WQQT_LoadWizardPages(WQQT_RES_SIGNIN_FORM, &wizard), E_QT_OBJECT_NOT_FOUND);
  // Starts from a non-null value that is never dereferenced, to prove that the call writes null
  // itself.
  QMainWindow* window = reinterpret_cast<QMainWindow*>(1);
  EXPECT_EQ(WQQT_LoadMainWindow(WQQT_RES_SIGNIN_FORM, &window), S_OK);
  EXPECT_EQ(window, nullptr);
  EXPECT_EQ(WQQT_LoadFormLayout(9999, &host), E_NOTFOUND);
}

TEST(QtForms, MessageWidget) {
  QWidget parent;
  QWidget* message = nullptr;
  ASSERT_EQ(WQQT_CreateMessageWidget(0xC001E, 0xC001F, QStyle::SP_MessageBoxWarning, &parent, &message), S_OK);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->parentWidget(), &parent);
  // The mask drops the hint bits, so only the kind of window is compared.
  EXPECT_EQ(message->windowFlags() & Qt::WindowType_Mask, Qt::ToolTip);
  QLabel* title = message->findChild<QLabel*>(QStringLiteral("TitleLabel"));
  EXPECT_EQ(title->text().toStdWString(), Catalogue(0xC001E));
  EXPECT_TRUE(title->font().bold());
  EXPECT_TRUE(title->font().underline());
  EXPECT_EQ(message->findChild<QLabel*>(QStringLiteral("TextLabel"))->text().toStdWString(), Catalogue(0xC001F));
  QWidget* icon = message->findChild<QWidget*>(QStringLiteral("IconWidget"));
  // The icon is painted as a texture brush for the widget's background role, so its size is read
  // from the palette and not from a pixmap property.
  EXPECT_EQ(icon->palette().brush(icon->backgroundRole()).texture().size(), QSize(32, 32));

  // A form without the icon widget fails and leaves nothing behind.
  vyrtest::TempDir folder;
  // Takes the real form and renames one widget, so the failure can come only from the missing
  // name. The 12 is the length of "IconWidget" with its quotes.
  std::string form = vyrtest::ReadFile(vyrtest::SourceDir() + "/directory/qt/resources/ui/MessageWidget.ui");
  const size_t at = form.find("\"IconWidget\"");
  ASSERT_NE(at, std::string::npos);
  form.replace(at, 12, "\"OtherWidget\"");
  mkdir((folder / "ui").c_str(), 0755);
  vyrtest::WriteFile(folder / "ui/MessageWidget.ui", form);
  // From here the catalogue reads from the temporary folder, where the form lies under ui/. The
  // last line of the test switches back to the normal one.
  qttest::OpenCatalogue(std::wstring(folder.path().begin(), folder.path().end()));
  QWidget* none = nullptr;
  // The count before and after shows that the partly built widget was removed from the parent
  // again.
  const int children = parent.children().size();
  EXPECT_EQ(WQQT_CreateMessageWidget(0xC001E, 0xC001F, QStyle::SP_MessageBoxWarning, &parent, &none),
            E_QT_OBJECT_NOT_FOUND);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(parent.children().size(), children);
  qttest::OpenCatalogue(qttest::ResourceFolder());
}

// French users get Qt's own texts in French: the translation that ./run
// installs as ui/qt_fr.qm (see scripts/install-runtime.sh) loads from memory;
// other languages install nothing.
TEST(QtForms, FrenchTranslationOfQtTexts) {
  const std::string script = vyrtest::ReadFile(vyrtest::SourceDir() + "/scripts/install-runtime.sh");
  // Takes the file's location from the script's qm= line, so test and installation use the same
  // file. The 4 skips the line break and "qm="; with a match at 100 and the line ending at 130, 26
  // characters from 104 are taken.
  const size_t at = script.find("\nqm=");
  ASSERT_NE(at, std::string::npos) << "install-runtime.sh installs no Qt translation";
  const std::string installed = script.substr(at + 4, script.find('\n', at + 1) - at - 4);
  vyrtest::TempDir folder;
  mkdir((folder / "ui").c_str(), 0755);
  vyrtest::WriteFile(folder / "ui/qt_fr.qm", vyrtest::ReadFile(installed));
  qttest::OpenCatalogue(std::wstring(folder.path().begin(), folder.path().end()));
  // The text before any translator is installed, used as the reference for the two cases without
  // French.
  const QString cancel = QCoreApplication::translate("QPlatformTheme", "Cancel");
  uint32_t language = 0;
  WQRES_GetLanguageId(&language);
  {
    // Owns the translator: leaving this block destroys it and with it the French texts, which the
    // check after the block confirms.
    QObject owner;
    WQRES_ChooseLanguage(1, 1033);
    // With 1033 the call reports success although nothing is installed, so the text stays the
    // same.
    EXPECT_EQ(WQQT_InstallTranslator(&owner), S_OK);
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), cancel);
    WQRES_ChooseLanguage(1, 1036);
    EXPECT_EQ(WQQT_InstallTranslator(&owner), S_OK);
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel").toStdString(), "Annuler");
  }
  // The translator went with its owner.
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), cancel);
  WQRES_ChooseLanguage(1, language);
  qttest::OpenCatalogue(qttest::ResourceFolder());
}

TEST(QtImages, ProductIconHasOnePixmapPerSize) {
  QIcon icon;
  ASSERT_EQ(WQQT_LoadIcon(WQQT_RES_PRODUCT_ICON, icon), S_OK);
  const QList<QSize> sizes = icon.availableSizes();
  // The order counts as well, since the lists are compared element by element.
  EXPECT_EQ(sizes, (QList<QSize>{QSize(16, 16), QSize(32, 32), QSize(64, 64), QSize(128, 128)}));
  QLabel label;
  // No picture of the icon is 60 wide, so this one must be scaled. The label's maximum size
  // follows the requested side.
  ASSERT_EQ(WQQT_SetLabelIcon(WQQT_RES_PRODUCT_ICON, &label, 60), S_OK);
  EXPECT_EQ(label.pixmap(Qt::ReturnByValue).size(), QSize(60, 60));
  EXPECT_EQ(label.maximumSize(), QSize(60, 60));
  EXPECT_EQ(WQQT_LoadIcon(9999, icon), E_NOTFOUND);

  // Overlaying on an empty label is setting, and a missing image is no error.
  QLabel empty;
  EXPECT_EQ(WQQT_OverlayLabelImage(9999, &empty), S_OK);
  EXPECT_EQ(WQQT_OverlayLabelImage(WQQT_RES_PRODUCT_ICON, &empty), S_OK);
  EXPECT_FALSE(empty.pixmap(Qt::ReturnByValue).isNull());
  // Now that the label holds a picture, a missing overlay is reported; on the empty label the same
  // id gave S_OK.
  EXPECT_EQ(WQQT_OverlayLabelImage(9999, &empty), E_NOTFOUND);
}

TEST(QtImages, IcoFileAsQtReadsIt) {
  vyrtest::TempDir folder;
  std::vector<QPixmap> pixmaps;
  for (int side : {16, 32, 256, 512}) {
    QPixmap p(side, side);
    // Gives each size its own red value, 16, 32, 1 and 2, so a mix-up of pictures shows in the
    // pixel check below.
    p.fill(QColor(side % 255, 80, 160));
    pixmaps.push_back(p);
  }
  // Pointers are taken only after the vector is filled, because push_back may move its elements.
  QList<QPixmap*> three = {&pixmaps[0], &pixmaps[1], &pixmaps[2]};
  // The 512 picture stands before the 256 one, so leaving it out must not disturb the entry that
  // follows.
  QList<QPixmap*> four = {&pixmaps[0], &pixmaps[1], &pixmaps[3], &pixmaps[2]};
  const std::string a = folder / "three.ico";
  const std::string b = folder / "four.ico";
  ASSERT_EQ(WQQT_WriteIcoFile(three, std::wstring(a.begin(), a.end()).c_str()), S_OK);
  ASSERT_EQ(WQQT_WriteIcoFile(four, std::wstring(b.begin(), b.end()).c_str()), S_OK);
  const std::string bytes = vyrtest::ReadFile(a);
  EXPECT_EQ(vyrtest::ReadFile(b), bytes) << "a picture above 256 pixels is left out";
  ASSERT_GT(bytes.size(), 54u);
  // Reads little-endian values. The casts to uint8_t keep bytes above 127 from being
  // sign-extended.
  auto u16 = [&](size_t at) { return static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8; };
  auto u32 = [&](size_t at) { return static_cast<uint32_t>(u16(at)) | static_cast<uint32_t>(u16(at + 2)) << 16; };
  EXPECT_EQ(u16(0), 0);
  EXPECT_EQ(u16(2), 1);
  EXPECT_EQ(u16(4), 3);
  // The entries start at 6, 22 and 38, with the width in the first byte. 256 does not fit in a
  // byte and is written as 0.
  EXPECT_EQ(static_cast<uint8_t>(bytes[6]), 16);
  EXPECT_EQ(static_cast<uint8_t>(bytes[22]), 32);
  EXPECT_EQ(static_cast<uint8_t>(bytes[38]), 0);  // 256
  // The first picture follows the 6-byte header and three entries of 16 bytes: 6 + 48 = 54. The
  // second starts where the first ends, and the third ends with the file, so there are no gaps.
  EXPECT_EQ(u32(18), 54u);
  EXPECT_EQ(u32(34), 54u + u32(14));
  EXPECT_EQ(u32(50) + u32(46), bytes.size());

  QImageReader reader(QString::fromStdString(a), "ico");
  std::vector<int> widths;
  do {
    QImage image = reader.read();
    ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
    widths.push_back(image.width());
    // The width was just added, so its index is one less than the count; the first three pixmaps
    // are those of the file, in the same order.
    EXPECT_EQ(image.pixelColor(3, 3), pixmaps[widths.size() - 1].toImage().pixelColor(3, 3));
  } while (reader.jumpToNextImage());
  EXPECT_EQ(widths, (std::vector<int>{16, 32, 256}));
  EXPECT_EQ(WQQT_WriteIcoFile(three, nullptr), E_INVALIDARG);
}

TEST(QtImages, FileTypeIconsUseAPrivateFolder) {
  vyrtest::TempDir tmp;
  setenv("TMP", tmp.path().c_str(), 1);
  // The file need not exist; only its extension matters, and the sample keeps the spelling "Pdf".
  const QString path = QStringLiteral("/nowhere/report.Pdf");
  QIcon icon;
  ASSERT_EQ(WQQT_GetFileTypeIcon(&path, 1, 1, &icon), S_OK);
  const QStringList folders = QDir(QString::fromStdString(tmp.path())).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  ASSERT_EQ(folders.size(), 1);
  EXPECT_TRUE(folders[0].startsWith(QStringLiteral("WQIcons.")));
  const std::string folder = tmp / folders[0].toStdString();
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // Only the owner may enter the folder, since TMP can be shared with other users.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string sample = folder + "/IconFile.Pdf";
  ASSERT_EQ(access(sample.c_str(), F_OK), 0);

  // From the cache nothing is asked again, so the sample is not made again;
  // without the cache it is.
  unlink(sample.c_str());
  ASSERT_EQ(WQQT_GetFileTypeIcon(&path, 1, 1, &icon), S_OK);
  EXPECT_NE(access(sample.c_str(), F_OK), 0);
  ASSERT_EQ(WQQT_GetFileTypeIcon(&path, 1, 0, &icon), S_OK);
  EXPECT_EQ(access(sample.c_str(), F_OK), 0);
  EXPECT_EQ(WQQT_GetFileTypeIcon(nullptr, 1, 0, &icon), E_INVALIDARG);
  unsetenv("TMP");
}

TEST(QtImages, StripFramesAndColourDot) {
  WQQtImageStrip strip;
  strip.pixmap = QPixmap(30, 10);
  {
    // The painter lives in its own block because it must be finished before the pixmap is copied.
    QPainter painter(&strip.pixmap);
    painter.fillRect(0, 0, 10, 10, Qt::red);
    painter.fillRect(10, 0, 10, 10, Qt::green);
    painter.fillRect(20, 0, 10, 10, Qt::blue);
  }
  strip.frameWidth = 10;
  strip.frameHeight = 10;
  QPixmap frame;
  // Frame 1 covers x from 10 to 19. Green in both opposite corners shows that neither the red nor
  // the blue neighbour is included.
  ASSERT_EQ(strip.CopyFrame(1, &frame), S_OK);
  EXPECT_EQ(frame.size(), QSize(10, 10));
  EXPECT_EQ(frame.toImage().pixelColor(0, 0), QColor(Qt::green));
  EXPECT_EQ(frame.toImage().pixelColor(9, 9), QColor(Qt::green));

  QWidget dot;
  ASSERT_EQ(WQQT_SetColourDotBackground(QColor(200, 0, 0), &dot), S_OK);
  const QImage image = dot.palette().brush(dot.backgroundRole()).texture().toImage();
  ASSERT_EQ(image.size(), QSize(20, 20));
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0) << "outside the dot stays transparent";
  // Six pixels right of the centre of the 20 by 20 image. White has equal red and green, so more
  // red than green means the given colour shows through.
  const QColor rim = image.pixelColor(16, 10);
  EXPECT_GT(rim.red(), rim.green()) << "towards the rim the colour shows";
  // The given colour has no green at all, so a value above 200 can come only from the white
  // highlight.
  EXPECT_GT(image.pixelColor(6, 6).green(), 200) << "the focal point is white";
}

}  // namespace
