#include <fmt/format.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/time.h"
#include "httpserver/answers.h"
#include "httpserver/auth.h"
#include "httpserver/server.h"

namespace httpserver {
namespace {

constexpr std::string_view kBadDate = "日期格式不正确";

// A calendar date typed as year-month-day ("2024-05-17", "2024-5-7") in the form the
// database reads back the same way whatever its settings; nullopt when it is not one.
std::optional<std::string> calendarDate(std::string_view s) {
  int y = 0, m = 0, d = 0;
  std::size_t pos = 0;
  auto number = [&](int maxDigits, int& out) {
    std::size_t start = pos;
    out = 0;
    while (pos < s.size() && pos - start < static_cast<std::size_t>(maxDigits) && s[pos] >= '0' &&
           s[pos] <= '9')
      out = out * 10 + (s[pos++] - '0');
    return pos > start;
  };
  if (!base::readDigits(s, pos, 4, y) || pos >= s.size() || s[pos++] != '-' || !number(2, m) ||
      pos >= s.size() || s[pos++] != '-' || !number(2, d) || pos != s.size()) {
    return std::nullopt;
  }
  if (y < 1 || m < 1 || m > 12 || d < 1) return std::nullopt;
  // The day must exist: the next day of the month's last one is the first of the next month.
  auto days = base::daysFromCivil(m == 12 ? y + 1 : y, m == 12 ? 1 : m + 1, 1) -
              base::daysFromCivil(y, static_cast<unsigned>(m), 1);
  if (d > days) return std::nullopt;
  return fmt::format("{:04d}-{:02d}-{:02d}", y, m, d);
}

// The filters of the statistics and the export. Each adds its conditions and their values in
// a fixed order; a "from" or "to" that is not a date answers 400 and gives nullopt.
struct Filters {
  std::string from, to, className, category;  // trimmed; "" means no condition
  std::optional<std::int64_t> lab;            // the caller's lab scope
};

std::optional<Filters> readFilters(web::Context& c) {
  Filters f;
  for (auto [key, out] : {std::pair{"from", &f.from}, std::pair{"to", &f.to}}) {
    auto text = base::trimSpace(c.query(key));
    if (text.empty()) continue;
    auto date = calendarDate(text);
    if (!date) {
      fail(c, 400, kBadDate);
      return std::nullopt;
    }
    *out = *date;
  }
  f.className = base::trimSpace(c.query("class_name"));
  f.category = base::trimSpace(c.query("category"));
  if (auto [lab, scoped] = labScope(c); scoped) f.lab = lab;
  return f;
}

// Orders (o) joined with their applicants (u). Days are the server's local days: every
// database session works in its zone, so a date compares from its local midnight, and "to"
// takes in its whole day.
db::Where orderWhere(const Filters& f) {
  db::Where w;
  if (f.lab) w.add("o.lab_id = " + w.bind(db::toParam(*f.lab)));
  if (!f.from.empty()) w.add("o.borrow_time >= " + w.bind(f.from) + "::date");
  if (!f.to.empty()) w.add("o.borrow_time < " + w.bind(f.to) + "::date + 1");
  if (!f.className.empty()) w.add("u.class_name = " + w.bind(f.className));
  if (!f.category.empty()) {
    w.add(
        "EXISTS (SELECT 1 FROM borrow_order_item oi JOIN specimen_item i ON i.id = oi.item_id "
        "JOIN specimen s ON s.id = i.specimen_id WHERE oi.order_id = o.id AND s.category = " +
        w.bind(f.category) + ")");
  }
  return w;
}

// Items (i) joined with their specimens (s).
db::Where stockWhere(const Filters& f) {
  db::Where w;
  if (f.lab) w.add("s.lab_id = " + w.bind(db::toParam(*f.lab)));
  if (!f.category.empty()) w.add("s.category = " + w.bind(f.category));
  return w;
}

// Stocktake rows (si) flagged as differences, joined with their stocktakes (t).
db::Where diffWhere(const Filters& f) {
  db::Where w;
  w.add("si.diff");
  if (f.lab) w.add("t.lab_id = " + w.bind(db::toParam(*f.lab)));
  if (!f.from.empty()) w.add("t.created_at >= " + w.bind(f.from) + "::date");
  if (!f.to.empty()) w.add("t.created_at < " + w.bind(f.to) + "::date + 1");
  if (!f.category.empty()) {
    w.add(
        "EXISTS (SELECT 1 FROM specimen_item i JOIN specimen s ON s.id = i.specimen_id "
        "WHERE i.id = si.item_id AND s.category = " +
        w.bind(f.category) + ")");
  }
  return w;
}

constexpr std::string_view kStatsFailed = "读取统计失败";

}  // namespace

void Server::dashboard(web::Context& c) {
  auto user = current(c);
  auto [lab, scoped] = labScope(c);
  std::optional<std::int64_t> labParam, own;
  if (scoped) labParam = lab;
  if (user.roleCode == "teacher" || user.roleCode == "student") own = user.id;
  // The five counters in one statement; $1 is the lab condition and $2 the own-records one,
  // each left out when null.
  auto row = db_.queryRow(
      "SELECT "
      "(SELECT count(*) FROM borrow_order o WHERE o.status = 'pending' "
      "AND ($1::bigint IS NULL OR o.lab_id = $1) AND ($2::bigint IS NULL OR o.applicant_id = $2)), "
      "(SELECT count(*) FROM borrow_order o WHERE o.status = 'approved' "
      "AND ($1::bigint IS NULL OR o.lab_id = $1) AND ($2::bigint IS NULL OR o.applicant_id = $2)), "
      "(SELECT count(*) FROM borrow_order o WHERE o.status = 'overdue' "
      "AND ($1::bigint IS NULL OR o.lab_id = $1) AND ($2::bigint IS NULL OR o.applicant_id = $2)), "
      "(SELECT count(*) FROM compensation m JOIN borrow_order o ON o.id = m.order_id "
      "WHERE m.status = 'pending' AND ($1::bigint IS NULL OR o.lab_id = $1) "
      "AND ($2::bigint IS NULL OR m.user_id = $2)), "
      "(SELECT count(*) FROM alert_record a LEFT JOIN borrow_order o "
      "ON a.ref_type = 'borrow_order' AND o.id = a.ref_id "
      "WHERE ($1::bigint IS NULL OR o.id IS NULL OR o.lab_id = $1) "
      "AND ($2::bigint IS NULL OR o.applicant_id = $2))",
      labParam, own);
  if (!row) {
    fail(c, 500, kStatsFailed);
    return;
  }
  c.json(200, web::JSON{{"pending_approval", row->int64(0, 0)},
                        {"pending_lend", row->int64(0, 1)},
                        {"overdue", row->int64(0, 2)},
                        {"pending_compensation", row->int64(0, 3)},
                        {"alerts", row->int64(0, 4)}});
}

void Server::stats(web::Context& c) {
  auto f = readFilters(c);
  if (!f) return;
  auto stock = stockWhere(*f);
  auto stockRows = db_.run(
      "SELECT i.status, count(*) FROM specimen_item i JOIN specimen s ON s.id = i.specimen_id" +
          stock.text() + " GROUP BY i.status ORDER BY i.status",
      stock.params());
  // The order filter is built once for the two counts and the usage list.
  auto orders = orderWhere(*f);
  constexpr std::string_view kOrders =
      " FROM borrow_order o JOIN sys_user u ON u.id = o.applicant_id";
  auto counts =
      db_.run(fmt::format("SELECT count(*), count(*) FILTER (WHERE o.status = 'overdue'){}{}",
                          kOrders, orders.text()),
              orders.params());
  auto usage = db_.run(fmt::format("SELECT u.display_name, u.class_name, count(*){}{} "
                                   "GROUP BY u.id, u.display_name, u.class_name "
                                   "ORDER BY count(*) DESC LIMIT 20",
                                   kOrders, orders.text()),
                       orders.params());
  auto diff = diffWhere(*f);
  auto diffs =
      db_.run("SELECT count(*) FROM stocktake_item si JOIN stocktake t ON t.id = si.stocktake_id" +
                  diff.text(),
              diff.params());
  if (!stockRows || !counts || counts->empty() || !usage || !diffs || diffs->empty()) {
    fail(c, 500, kStatsFailed);
    return;
  }
  constexpr Column kStock[] = {{"status", Col::Text}, {"count", Col::Int}};
  constexpr Column kUsage[] = {{"name", Col::Text}, {"class_name", Col::Text}, {"count", Col::Int}};
  c.json(200, web::JSON{{"stock", rowsJSON(*stockRows, kStock)},
                        {"borrow_count", counts->int64(0, 0)},
                        {"overdue_count", counts->int64(0, 1)},
                        {"usage", rowsJSON(*usage, kUsage)},
                        {"stocktake_diff", diffs->int64(0, 0)}});
}

namespace {

// Appends one CSV field: quoted when it holds a comma, a double quote, CR or LF, when it
// begins with white space, or when it is exactly "\." (which some readers take for the end
// of the data); a double quote inside is doubled. An empty field stays empty.
void csvField(std::string& out, std::string_view field) {
  bool quote = field == "\\." || base::spaceAtFront(field) > 0 ||
               field.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char ch : field) {
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  out.push_back('"');
}

void csvRecord(std::string& out, const db::Rows& rows, int row) {
  int columns = rows.columns();
  for (int col = 0; col < columns; ++col) {
    if (col > 0) out.push_back(',');
    csvField(out, rows.textView(row, col));
  }
  out.push_back('\n');
}

// Rows an export reads from the database at a time.
constexpr int kExportBatch = 500;
// The export's output buffer.
constexpr std::size_t kExportBuffer = 4096;

// A value for a header field: control characters (CR and LF above all, which would end the
// field) become blanks.
std::string headerSafe(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) {
    auto u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) ch = ' ';
  }
  return out;
}

}  // namespace

void Server::exportStats(web::Context& c) {
  auto kind = c.query("kind");  // compared exactly, and named in the file name as sent
  auto f = readFilters(c);
  if (!f) return;
  std::string sql, header;
  db::Where where;
  if (kind == "usage") {
    where = orderWhere(*f);
    header = "姓名,班级,借阅次数\n";
    sql =
        "SELECT u.display_name, u.class_name, count(*) FROM borrow_order o "
        "JOIN sys_user u ON u.id = o.applicant_id" +
        where.text() + " GROUP BY u.id, u.display_name, u.class_name ORDER BY count(*) DESC";
  } else if (kind == "borrow") {
    where = orderWhere(*f);
    header = "单号,申请人,班级,用途,状态,预计归还\n";
    // Every session works in the server's zone, so this is the server's local time.
    sql =
        "SELECT o.order_no, u.display_name, u.class_name, o.purpose, o.status, "
        "to_char(o.expect_return_time, 'YYYY-MM-DD HH24:MI') FROM borrow_order o "
        "JOIN sys_user u ON u.id = o.applicant_id" +
        where.text() + " ORDER BY o.id DESC";
  } else {
    where = stockWhere(*f);
    header = "标本码,名称,分类,状态\n";
    sql =
        "SELECT i.code, s.name, s.category, i.status FROM specimen_item i "
        "JOIN specimen s ON s.id = i.specimen_id" +
        where.text() + " ORDER BY i.code";
  }

  // The first rows are read before anything is sent, so a failing query still gets its
  // error answer; a failure after that cuts the transfer short.
  auto cursor = db::Cursor::open(db_, sql, where.params(), kExportBatch);
  if (!cursor) {
    fail(c, 500, "导出失败");
    return;
  }
  auto first = cursor->next();
  if (!first) {
    fail(c, 500, "导出失败");
    return;
  }
  struct State {
    db::Cursor cursor;
    db::Rows batch;
    std::string header;
  };
  auto state =
      std::make_shared<State>(State{std::move(*cursor), std::move(*first), std::move(header)});
  c.setHeader("Content-Type", "text/csv; charset=utf-8");
  c.setHeader("Content-Disposition",
              fmt::format("attachment; filename={}-{}.csv", headerSafe(kind), base::localDate("")));
  c.stream(200, -1, [state](std::ostream& out) {
    std::string buffer = "\xEF\xBB\xBF" + state->header;
    buffer.reserve(2 * kExportBuffer);
    while (!state->batch.empty()) {
      for (int i = 0; i < state->batch.size(); ++i) {
        csvRecord(buffer, state->batch, i);
        if (buffer.size() >= kExportBuffer) {
          if (!out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()))) return;
          buffer.clear();
        }
      }
      auto next = state->cursor.next();
      if (!next) {
        // What was written goes out; the missing end of the body marks the file as broken.
        out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        out.setstate(std::ios::badbit);
        return;
      }
      state->batch = std::move(*next);
    }
    state->cursor.close();
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  });
}

}  // namespace httpserver
