// Driving the Qt event loop from a test.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <functional>

namespace services_test {

// Runs the loop until done() holds or the limit passes; true when done() holds.
inline bool runUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QTimer tick;  // wakes the loop so the condition and the limit are looked at
  tick.start(5);
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Runs the loop for a while, for "nothing more happens" checks.
inline void runFor(std::chrono::milliseconds span) {
  runUntil([] { return false; }, span);
}

}  // namespace services_test
