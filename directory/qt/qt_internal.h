// Helpers shared by the Qt sources of this folder.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtGui/QBrush>
#include <QtGui/QIcon>

#include <cstdint>

#include "foundation/wqtypes.h"

class QWidget;

namespace wqqt {

// A child of any depth by class and object name; NULL without one.
template <class T>
T* FindChild(QObject* parent, const QString& name) {
  return parent != nullptr ? parent->findChild<T*>(name, Qt::FindChildrenRecursively) : nullptr;
}

HRESULT ReadResource(uint32_t id, QByteArray* bytes);
QString Text(uint32_t id);
QIcon StandardIcon(uint32_t icon);
// The brush for every colour group of the widget's background role.
void SetBackgroundBrush(QWidget* widget, const QBrush& brush);

}  // namespace wqqt
