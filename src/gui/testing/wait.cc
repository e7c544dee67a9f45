#include "gui/testing/wait.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <thread>

namespace velmora::gui {

bool WaitFor(const std::function<bool()>& done, Duration within) {
  for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Events that arrive from other threads need a moment; the loop returns at once when none is queued.
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

}  // namespace velmora::gui
