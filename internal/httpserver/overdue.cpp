#include <condition_variable>
#include <mutex>

#include "httpserver/server.h"
#include "httpserver/settings.h"

namespace httpserver {

void Server::RunOverdueLoop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    markOverdue();
    // Ticks keep their rhythm; one missed while a pass ran long is not made up.
    next += kOverdueTick;
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now + kOverdueTick;
    std::unique_lock lock(m);
    cv.wait_until(lock, stop, next, [] { return false; });
  }
}

void Server::markOverdue(std::chrono::steady_clock::time_point now) {
  auto minutes = std::chrono::minutes(configCount(db_, "overdue_check_minutes", 5, 1'000'000));
  {
    // Only the time of the last pass is guarded; the database is used without the lock.
    std::lock_guard lock(mu_);
    if (lastDue_ && now - *lastDue_ < minutes) return;
    lastDue_ = now;
  }
  // Marking an order and filing its alert is one statement, so one never happens without the
  // other. An order marked again after a partial return keeps its first alert: an order has
  // at most one. Orders that a confirmation holds locked are decided on their committed
  // status. A failure is left to the next due pass.
  (void)db_.exec(
      "WITH late AS (UPDATE borrow_order SET status = 'overdue' "
      "WHERE status IN ('lent', 'partial_return') AND expect_return_time < now() "
      "RETURNING id, order_no) "
      "INSERT INTO alert_record (alert_type, ref_type, ref_id, message) "
      "SELECT 'overdue', 'borrow_order', l.id, '借用单 ' || l.order_no || ' 已逾期' FROM late l "
      "WHERE NOT EXISTS (SELECT 1 FROM alert_record a WHERE a.alert_type = 'overdue' "
      "AND a.ref_type = 'borrow_order' AND a.ref_id = l.id) ORDER BY l.id");
}

}  // namespace httpserver
