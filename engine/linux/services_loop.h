// What the Qt backend's services share: handing work to the UI thread.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <functional>
#include <memory>
#include <utility>

namespace engine::qt {

// Runs fn on the thread of the application object as an event of its loop, so a callback is
// never called from inside the call that asked for it. Safe from any thread.
inline void postToUi(std::function<void()> fn) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

// Owns a Qt object that may be let go of from inside one of its own signals: it is deleted
// later, by the loop.
struct DeleteLater {
  void operator()(QObject* object) const { object->deleteLater(); }
};
template <class T>
using LaterPtr = std::unique_ptr<T, DeleteLater>;

}  // namespace engine::qt
