// Pictures on widgets: icons and pixmaps from image resources, backgrounds,
// frames of image strips, the colour dot, file-type icons and ".ico" files.
#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QtEndian>
#include <QtGui/QImage>
#include <QtGui/QImageReader>
#include <QtGui/QPainter>
#include <QtGui/QRadialGradient>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QAction>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileIconProvider>
#include <QtWidgets/QFileSystemModel>
#include <QtWidgets/QLabel>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "directory/wqqt.h"
#include "foundation/wqdiag.h"
#include "foundation/wqtrace.h"
#include "qt/qt_internal.h"

using wqqt::FindChild;

namespace {

// Bounds the width and height of an icon-file entry. The entry keeps each side in one byte, where
// 256 is stored as 0, so a larger side has no encoding.
constexpr int kIcoMaxSide = 256;

HRESULT LoadPixmap(uint32_t id, QPixmap* out) {
  QByteArray bytes;
  HRESULT hr = wqqt::ReadResource(id, &bytes);
  if (SUCCEEDED(hr)) {
    out->loadFromData(bytes);
  }
  return hr;
}

// Adds the picture for the Normal mode and Off state alone; QIcon derives the other modes, such as
// the greyed disabled look, from it.
QIcon SinglePixmapIcon(const QPixmap& pixmap) {
  QIcon icon;
  icon.addPixmap(pixmap, QIcon::Normal, QIcon::Off);
  return icon;
}

// The process's own folder of sample files: made on first use with mkdtemp
// (mode 0700), so nobody else can plant or watch files there; emptied and
// removed at exit.
class IconFolder {
 public:
  ~IconFolder() {
    if (path_.isEmpty()) {
      return;
    }
    QDir dir(path_);
    // The files go first because rmdir removes only an empty folder. The filter includes hidden
    // and system entries so that none of these holds the folder back.
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
      dir.remove(name);
    }
    rmdir(QFile::encodeName(path_).constData());
  }

  // The path is stored only after mkdtemp succeeds, so a failed call leaves it empty and the next
  // call tries again. Later calls return the same folder.
  HRESULT Get(QString* out) {
    if (path_.isEmpty()) {
      const char* tmp = getenv("TMP");
      std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/WQIcons.XXXXXX";
      // mkdtemp replaces the six X characters in place, so the pattern must be a writable buffer,
      // and afterwards it holds the real folder name.
      if (mkdtemp(pattern.data()) == nullptr) {
        HRESULT hr = WQHR_FromErrno(errno);
        // The fallback to E_FAIL keeps a failed mkdtemp from being reported as success, whatever
        // the errno conversion gives.
        return FAILED(hr) ? hr : E_FAIL;
      }
      path_ = QFile::decodeName(pattern.c_str());
    }
    *out = path_;
    return S_OK;
  }

 private:
  QString path_;
};

IconFolder g_iconFolder;
// Icons by file suffix, created by the first WQQT_GetFileTypeIcon call. There is no lock, so
// access has to stay on the GUI thread.
QHash<QString, QIcon>* g_iconCache = nullptr;

// Ties the heap-allocated cache to static destruction; deleting it is harmless when no icon was
// ever asked for, as the pointer is then null.
struct IconCacheOwner {
  ~IconCacheOwner() { delete g_iconCache; }
} g_iconCacheOwner;

// Appends the low byte first whatever the host's byte order: 0x0102 becomes the bytes 02 01.
void PutLe16(QByteArray* out, uint16_t v) {
  uchar b[2];
  qToLittleEndian(v, b);
  out->append(reinterpret_cast<const char*>(b), 2);
}

void PutLe32(QByteArray* out, uint32_t v) {
  uchar b[4];
  qToLittleEndian(v, b);
  out->append(reinterpret_cast<const char*>(b), 4);
}

// Encodes in memory; the buffer writes straight into *out. The quality of -1 selects Qt's default
// compression.
HRESULT PngBytes(const QPixmap& pixmap, QByteArray* out) {
  QBuffer buffer(out);
  if (!buffer.open(QIODevice::WriteOnly)) {
    return E_FAIL;
  }
  pixmap.save(&buffer, "PNG", -1);
  return S_OK;
}

}  // namespace

// Collects every image of a resource that may hold several, such as one picture in different
// sizes, so that QIcon can choose the best match when drawing. The caller's icon is replaced only
// at the end and stays as it was if the resource can't be read.
HRESULT WQQT_LoadIcon(uint32_t id, QIcon& icon) {
  QByteArray bytes;
  HRESULT hr = wqqt::ReadResource(id, &bytes);
  if (FAILED(hr)) {
    return hr;
  }
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::ReadWrite)) {
    return E_FAIL;
  }
  QImageReader reader(&buffer);
  QIcon collected;
  do {
    const QImage image = reader.read();
    // An image that fails to decode is traced, if the diagnostic trace is open, and skipped; the
    // images after it are still tried.
    if (image.isNull()) {
      if (WQTRACE_IsDiagnosticTraceOpen()) {
        WQTRACE_PrintfLine(WQTRACE_GetDiagnosticTrace(), 3, L"Error while loading image : %d, <%ls>",
                           static_cast<int>(reader.error()),
                           reader.errorString().toStdWString().c_str());
      }
    } else {
      collected.addPixmap(QPixmap::fromImage(image), QIcon::Normal, QIcon::Off);
    }
  } while (reader.jumpToNextImage());
  icon = collected;
  return S_OK;
}

HRESULT WQQT_SetButtonIcon(uint32_t id, QAbstractButton* button) {
  if (button == nullptr) {
    return E_INVALIDARG;
  }
  QIcon icon;
  HRESULT hr = WQQT_LoadIcon(id, icon);
  if (SUCCEEDED(hr)) {
    button->setIcon(icon);
  }
  return hr;
}

// The null check is left to WQQT_SetButtonIcon, whose failure also keeps the size from being set
// on a null button.
HRESULT WQQT_SetButtonIconSized(uint32_t id, QAbstractButton* button, const QSize& size) {
  HRESULT hr = WQQT_SetButtonIcon(id, button);
  if (SUCCEEDED(hr)) {
    button->setIconSize(size);
  }
  return hr;
}

HRESULT WQQT_SetLabelIcon(uint32_t id, QLabel* label, uint32_t size) {
  if (label == nullptr) {
    return E_INVALIDARG;
  }
  QIcon icon;
  HRESULT hr = WQQT_LoadIcon(id, icon);
  if (SUCCEEDED(hr)) {
    const int side = static_cast<int>(size);
    label->setPixmap(icon.pixmap(side, side, QIcon::Normal, QIcon::Off));
    // Equal minimum and maximum sizes pin the label to the square, so a layout can't stretch it,
    // even if the icon supplies a smaller pixmap.
    label->setMinimumSize(side, side);
    label->setMaximumSize(side, side);
  }
  return hr;
}

HRESULT WQQT_SetIconBackground(uint32_t id, QWidget* widget, uint32_t size) {
  if (widget == nullptr) {
    return E_INVALIDARG;
  }
  QIcon icon;
  HRESULT hr = WQQT_LoadIcon(id, icon);
  if (SUCCEEDED(hr)) {
    const int side = static_cast<int>(size);
    wqqt::SetBackgroundBrush(widget, QBrush(icon.pixmap(side, side, QIcon::Normal, QIcon::Off)));
    // A pixmap brush repeats over the area it fills. Fixing the widget to the requested side
    // leaves no room for a second copy when the icon fills that side.
    widget->setFixedSize(side, side);
  }
  return hr;
}

HRESULT WQQT_SetButtonImageIcon(uint32_t id, QObject* parent, const QString& name) {
  QAbstractButton* button = FindChild<QAbstractButton>(parent, name);
  if (button == nullptr) {
    return E_QT_OBJECT_NOT_FOUND;
  }
  QPixmap pixmap;
  HRESULT hr = LoadPixmap(id, &pixmap);
  if (SUCCEEDED(hr)) {
    button->setIcon(SinglePixmapIcon(pixmap));
  }
  return hr;
}

HRESULT WQQT_SetActionImageIcon(uint32_t id, QObject* parent, const QString& name) {
  QAction* action = FindChild<QAction>(parent, name);
  if (action == nullptr) {
    return E_QT_OBJECT_NOT_FOUND;
  }
  QPixmap pixmap;
  HRESULT hr = LoadPixmap(id, &pixmap);
  if (SUCCEEDED(hr)) {
    action->setIcon(SinglePixmapIcon(pixmap));
  }
  return hr;
}

HRESULT WQQT_SetApplicationIcon(void*, uint32_t id) {
  QPixmap pixmap;
  HRESULT hr = LoadPixmap(id, &pixmap);
  if (SUCCEEDED(hr)) {
    QApplication::setWindowIcon(SinglePixmapIcon(pixmap));
  }
  return hr;
}

HRESULT WQQT_GetStandardIcon(uint32_t icon, QIcon& out) {
  out = wqqt::StandardIcon(icon);
  return S_OK;
}

// For a file the icon comes from an empty sample with the same suffix, so the file asked about
// need not exist. For a folder the path itself is used. With useCache at 0 the cache is neither
// read nor updated.
HRESULT WQQT_GetFileTypeIcon(const QString* path, uint32_t isFile, uint32_t useCache, QIcon* out) {
  if (path == nullptr || out == nullptr) {
    return E_INVALIDARG;
  }
  // Only the part after the last dot counts: "a.tar.gz" gives "gz". Case is kept, so "PDF" and
  // "pdf" are separate entries. All folders share one fixed key.
  const QString key = isFile != 0 ? QFileInfo(*path).suffix() : QStringLiteral("___FOLDER___");
  if (g_iconCache == nullptr) {
    g_iconCache = new QHash<QString, QIcon>();
  }
  if (useCache != 0) {
    auto it = g_iconCache->constFind(key);
    if (it != g_iconCache->constEnd()) {
      *out = it.value();
      return S_OK;
    }
  }
  QString folder;
  HRESULT hr = g_iconFolder.Get(&folder);
  if (FAILED(hr)) {
    return hr;
  }
  QFileInfo asked(*path);
  if (isFile != 0) {
    // Both markers are filled in by one arg call, so a percent sign in the folder name is not
    // taken for a marker. With the suffix "pdf" the sample is IconFile.pdf in the private folder.
    const QString sample = QStringLiteral("%1/IconFile.%2").arg(folder, key);
    if (!QFileInfo::exists(sample)) {
      FILE* file = fopen(QFile::encodeName(sample).constData(), "w");
      if (file == nullptr) {
        hr = WQHR_FromErrno(errno);
        return FAILED(hr) ? hr : E_FAIL;
      }
      fclose(file);
    }
    asked = QFileInfo(sample);
  }
  // The model serves only to supply its icon provider, which belongs to it, so it must live until
  // the icon has been fetched.
  QFileSystemModel model;
  const QIcon icon = model.iconProvider()->icon(asked);
  if (useCache != 0) {
    g_iconCache->insert(key, icon);
  }
  *out = icon;
  return S_OK;
}

HRESULT WQQT_SetLabelImage(uint32_t id, QLabel* label) {
  if (label == nullptr) {
    return E_INVALIDARG;
  }
  QPixmap pixmap;
  HRESULT hr = LoadPixmap(id, &pixmap);
  if (SUCCEEDED(hr)) {
    label->setPixmap(pixmap);
  }
  return hr;
}

HRESULT WQQT_SetChildLabelImage(uint32_t id, QObject* parent, const QString& name) {
  if (parent == nullptr) {
    return E_INVALIDARG;
  }
  QLabel* label = FindChild<QLabel>(parent, name);
  return label != nullptr ? WQQT_SetLabelImage(id, label) : E_QT_OBJECT_NOT_FOUND;
}

// Draws the new image over the label's present one, both from the top left corner. The result
// keeps the present size, so a larger overlay is cut off; repeated calls stack up.
HRESULT WQQT_OverlayLabelImage(uint32_t id, QLabel* label) {
  if (label == nullptr) {
    return E_INVALIDARG;
  }
  const QPixmap current = label->pixmap(Qt::ReturnByValue);
  if (current.isNull()) {
    WQQT_SetLabelImage(id, label);
    return S_OK;
  }
  QPixmap overlay;
  HRESULT hr = LoadPixmap(id, &overlay);
  if (FAILED(hr)) {
    return hr;
  }
  QPixmap combined(current.size());
  // A new QPixmap has undefined contents, so it is cleared before images with transparent parts
  // are drawn on it.
  combined.fill(Qt::transparent);
  {
    // The inner block ends the painter before the pixmap is handed on; a pixmap should not be
    // copied while it is being painted.
    QPainter painter(&combined);
    painter.drawPixmap(0, 0, current);
    painter.drawPixmap(0, 0, overlay);
  }
  label->setPixmap(combined);
  return S_OK;
}

HRESULT WQQT_OverlayChildLabelImage(uint32_t id, QObject* parent, const QString& name) {
  if (parent == nullptr) {
    return E_INVALIDARG;
  }
  QLabel* label = FindChild<QLabel>(parent, name);
  return label != nullptr ? WQQT_OverlayLabelImage(id, label) : E_QT_OBJECT_NOT_FOUND;
}

HRESULT WQQT_SetBackgroundImage(uint32_t id, QWidget* widget) {
  if (widget == nullptr) {
    return E_INVALIDARG;
  }
  QByteArray bytes;
  HRESULT hr = wqqt::ReadResource(id, &bytes);
  if (FAILED(hr)) {
    return hr;
  }
  QImage image;
  image.loadFromData(bytes);
  wqqt::SetBackgroundBrush(widget, QBrush(image));
  return S_OK;
}

HRESULT WQQT_SetChildBackgroundImage(uint32_t id, QObject* parent, const QString& name) {
  QWidget* widget = FindChild<QWidget>(parent, name);
  return widget != nullptr ? WQQT_SetBackgroundImage(id, widget) : E_QT_OBJECT_NOT_FOUND;
}

HRESULT WQQT_SetBackgroundFrame(uint32_t id, uint32_t width, uint32_t height, uint32_t index, QWidget* widget) {
  if (widget == nullptr) {
    return E_INVALIDARG;
  }
  WQQtImageStrip strip;
  HRESULT hr = strip.Load(id, width, height);
  QPixmap frame;
  if (SUCCEEDED(hr)) {
    hr = strip.CopyFrame(index, &frame);
  }
  if (SUCCEEDED(hr)) {
    wqqt::SetBackgroundBrush(widget, QBrush(frame));
  }
  return hr;
}

HRESULT WQQT_DrawCornerImage(uint32_t id, QAbstractScrollArea* area) {
  if (area == nullptr) {
    return E_INVALIDARG;
  }
  QPixmap pixmap;
  HRESULT hr = LoadPixmap(id, &pixmap);
  if (FAILED(hr)) {
    return hr;
  }
  // A widget is painted only from its own paint event; a label on the
  // viewport shows the image there once, above the area's content.
  QLabel* corner = new QLabel(area->viewport());
  // Lets clicks and wheel turns pass through the picture to the content below.
  corner->setAttribute(Qt::WA_TransparentForMouseEvents);
  corner->setPixmap(pixmap);
  // Leaves 50 pixels to the right and below, reckoned from the area's size at this moment: in a
  // 400 by 300 area a 100 by 80 image lands at 250, 170. It does not follow later resizes.
  corner->setGeometry(area->width() - pixmap.width() - 50, area->height() - pixmap.height() - 50, pixmap.width(),
                      pixmap.height());
  // A child added to a parent that is already visible stays hidden until shown explicitly. The
  // viewport owns the label and deletes it.
  corner->show();
  return S_OK;
}

HRESULT WQQT_SetColourDotBackground(const QColor& colour, QWidget* widget) {
  if (widget == nullptr) {
    return E_INVALIDARG;
  }
  QPixmap pixmap(20, 20);
  pixmap.fill(QColor(0, 0, 0, 0));
  {
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QBrush(Qt::black), 1.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    // The focal point at 6, 6 lies up and left of the dot's middle and gives a white highlight
    // there. The colour is reached at radius 8 around 7, 7 and continues unchanged beyond it.
    QRadialGradient gradient(QPointF(7, 7), 8, QPointF(6, 6));
    gradient.setColorAt(0.0, QColor(255, 255, 255, 255));
    gradient.setColorAt(1.0, colour);
    painter.setBrush(gradient);
    // QRect counts both corner points as inside, so this is 18 by 18 pixels, leaving a one-pixel
    // margin in the 20 by 20 pixmap for the smoothed outline.
    painter.drawEllipse(QRect(QPoint(1, 1), QPoint(18, 18)));
  }
  wqqt::SetBackgroundBrush(widget, QBrush(pixmap));
  return S_OK;
}

HRESULT WQQT_GetPngSize(const QPixmap* pixmap, uint32_t* size) {
  if (pixmap == nullptr || size == nullptr) {
    return E_INVALIDARG;
  }
  QByteArray bytes;
  HRESULT hr = PngBytes(*pixmap, &bytes);
  if (SUCCEEDED(hr)) {
    *size = static_cast<uint32_t>(bytes.size());
  }
  return hr;
}

// Writes a 6-byte header, one 16-byte directory entry per picture, then the PNG data in the same
// order. Each picture is encoded twice, first for its size and then for its data, so both passes
// must use the same encoding or the offsets no longer match.
HRESULT WQQT_WriteIcoFile(const QList<QPixmap*>& pixmaps, const wchar_t* path) {
  if (path == nullptr) {
    return E_INVALIDARG;
  }
  QFile file(QString::fromWCharArray(path));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    return E_FAIL;
  }
  // Null pointers and pictures over 256 pixels on a side are left out here, before anything is
  // counted. The header count, the sizes, the directory and the data all follow this list.
  QList<QPixmap*> written;
  for (QPixmap* pixmap : pixmaps) {
    if (pixmap != nullptr && pixmap->width() <= kIcoMaxSide && pixmap->height() <= kIcoMaxSide) {
      written.append(pixmap);
    }
  }
  QByteArray head;
  PutLe16(&head, 0);
  PutLe16(&head, 1);
  PutLe16(&head, static_cast<uint16_t>(written.size()));
  file.write(head);
  QList<uint32_t> sizes;
  for (QPixmap* pixmap : written) {
    uint32_t size = 0;
    HRESULT hr = WQQT_GetPngSize(pixmap, &size);
    if (FAILED(hr)) {
      return hr;
    }
    sizes.append(size);
  }
  QByteArray directory;
  // The first picture starts right after the directory. For two pictures of 1000 and 500 bytes the
  // offsets are 6 + 32 = 38 and 38 + 1000 = 1038.
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(written.size());
  for (int i = 0; i < written.size(); ++i) {
    const QPixmap* pixmap = written[i];
    directory.append(static_cast<char>(pixmap->width() == kIcoMaxSide ? 0 : pixmap->width()));
    directory.append(static_cast<char>(pixmap->height() == kIcoMaxSide ? 0 : pixmap->height()));
    directory.append('\0');
    directory.append('\0');
    PutLe16(&directory, 1);
    PutLe16(&directory, static_cast<uint16_t>(pixmap->depth()));
    PutLe32(&directory, sizes[i]);
    PutLe32(&directory, offset);
    offset += sizes[i];
  }
  file.write(directory);
  for (QPixmap* pixmap : written) {
    QByteArray png;
    HRESULT hr = PngBytes(*pixmap, &png);
    if (FAILED(hr)) {
      return hr;
    }
    file.write(png);
  }
  return S_OK;
}

// The frame size is taken over only when the resource was read. It is not compared with the image,
// so the caller must know the strip's layout.
HRESULT WQQtImageStrip::Load(uint32_t id, uint32_t width, uint32_t height) {
  HRESULT hr = LoadPixmap(id, &pixmap);
  if (SUCCEEDED(hr)) {
    frameWidth = width;
    frameHeight = height;
  }
  return hr;
}

// Frames are counted from 0 at the left: with a width of 16, index 2 covers columns 32 to 47. A
// frame width or height of 0 makes the rectangle empty, and Qt then copies the whole image.
HRESULT WQQtImageStrip::CopyFrame(uint32_t index, QPixmap* out) const {
  if (out == nullptr) {
    return E_INVALIDARG;
  }
  *out = pixmap.copy(QRect(static_cast<int>(index * frameWidth), 0, static_cast<int>(frameWidth),
                           static_cast<int>(frameHeight)));
  return S_OK;
}
