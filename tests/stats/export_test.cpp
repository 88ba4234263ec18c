// The CSV export: its headers, its three kinds of file, the quoting of fields, large files
// streamed whole, and its failures before and after the first row.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "crypto/password.h"
#include "stats_fixture.h"

namespace statstest {
namespace {

using invtest::bodyOf;
using invtest::errorOf;
using invtest::makeItem;
using invtest::makeSpecimen;
using invtest::unique;

const std::vector<std::string> kStockHeader = {"标本码", "名称", "分类", "状态"};
const std::vector<std::string> kUsageHeader = {"姓名", "班级", "借阅次数"};
const std::vector<std::string> kBorrowHeader = {"单号", "申请人", "班级",
                                                "用途", "状态",   "预计归还"};

// The export's rows of the lab as the database holds them, in the export's order: the
// expected file is built from these by the test's own CSV writer.
std::vector<std::vector<std::string>> stockRows(std::int64_t lab) {
  auto rows = Stack::get().pool().query(
      "SELECT i.code, s.name, s.category, i.status FROM specimen_item i JOIN specimen s ON "
      "s.id = i.specimen_id WHERE s.lab_id = $1 ORDER BY i.code",
      lab);
  EXPECT_TRUE(rows) << (rows ? "" : rows.error().message);
  std::vector<std::vector<std::string>> out{kStockHeader};
  for (int i = 0; rows && i < rows->size(); ++i) {
    out.push_back({rows->text(i, 0), rows->text(i, 1), rows->text(i, 2), rows->text(i, 3)});
  }
  return out;
}

TEST(ExportTest, HeadersNameTheKindAndTheLocalDay) {
  auto lab = newLab();  // empty: every file is the byte-order mark and the header row
  struct Case {
    std::string query;  // after "?"
    std::string prefix;
    const std::vector<std::string>& header;
  };
  const Case cases[] = {
      {"", "-", kStockHeader},
      {"kind=", "-", kStockHeader},
      {"kind=stock", "stock-", kStockHeader},
      {"kind=usage", "usage-", kUsageHeader},
      {"kind=borrow", "borrow-", kBorrowHeader},
      {"kind=Usage", "Usage-", kStockHeader},      // compared exactly
      {"kind=%20usage", " usage-", kStockHeader},  // not trimmed
      {"kind=a%0D%0Ab", "a  b-", kStockHeader},    // no header line break
      {"kind=x%09y%7F%0D", "x y  -", kStockHeader},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto before = localDay();
    auto r = asAdminOf(lab, "/stats/export?" + tc.query);
    auto after = localDay();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "text/csv; charset=utf-8");
    auto disposition = r.header("Content-Disposition");
    EXPECT_TRUE(disposition == "attachment; filename=" + tc.prefix + before + ".csv" ||
                disposition == "attachment; filename=" + tc.prefix + after + ".csv")
        << disposition;
    EXPECT_EQ(r.body, csvFile({tc.header}));
  }
}

// Applicant k of 25 has k orders: the file lists all of them, largest first.
TEST(ExportTest, UsageListsEveryApplicant) {
  auto lab = newLab();
  std::vector<std::vector<std::string>> want{kUsageHeader};
  for (int k = 1; k <= 25; ++k) {
    auto name = fmt::format("用{:02d}", k), className = fmt::format("{}班", k % 3);
    auto who = makeApplicant(name, className, lab);
    for (int n = 0; n < k; ++n) makeOrder({.lab = lab, .applicant = who});
    want.insert(want.begin() + 1, std::vector<std::string>{name, className, std::to_string(k)});
  }
  auto r = asAdminOf(lab, "/stats/export?kind=usage");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, csvFile(want));
}

// The database runs in UTC: the expected return is written in the server's local time.
TEST(ExportTest, BorrowRowsNewestFirstWithLocalReturnTime) {
  auto lab = newLab();
  auto who = makeApplicant("赵三", "三班", lab), nobody = makeApplicant("钱四", "", lab);
  auto first = unique("BN"), second = unique("BN"), third = unique("BN");
  makeOrder({.lab = lab,
             .applicant = who,
             .status = "lent",
             .expectReturn = "2024-05-08 00:30:59+08",  // 16:30 UTC, 7 May
             .purpose = "生物课",
             .orderNo = first});
  makeOrder({.lab = lab,
             .applicant = nobody,
             .status = "overdue",
             .expectReturn = "2024-12-31 23:05+08",
             .purpose = "",
             .orderNo = second});
  makeOrder({.lab = lab,
             .applicant = who,
             .status = "pending",
             .borrowTime = "2024-06-01 09:00+08",
             .expectReturn = "2024-06-02 07:59+08",  // 23:59 UTC, 1 June
             .purpose = "课外",
             .orderNo = third});
  struct Case {
    std::string query;
    std::vector<std::vector<std::string>> rows;
  };
  const Case cases[] = {
      {"",
       {kBorrowHeader,
        {third, "赵三", "三班", "课外", "pending", "2024-06-02 07:59"},
        {second, "钱四", "", "", "overdue", "2024-12-31 23:05"},
        {first, "赵三", "三班", "生物课", "lent", "2024-05-08 00:30"}}},
      {"&to=2024-05-31&class_name=" + enc("三班"),
       {kBorrowHeader, {first, "赵三", "三班", "生物课", "lent", "2024-05-08 00:30"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto r = asAdminOf(lab, "/stats/export?kind=borrow" + tc.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, csvFile(tc.rows));
  }
}

TEST(ExportTest, LabAdminExportsItsOwnLabOnly) {
  using namespace invtest;
  auto& s = Stack::get();
  struct Lab {
    std::string_view admin;
    std::int64_t lab;
    std::string code{}, orderNo{};
  };
  Lab labs[] = {{kLabAdmin, s.lab1()}, {kOtherAdmin, s.lab2()}};
  for (auto& l : labs) {
    l.code = unique("OWN");
    l.orderNo = unique("OWNO");
    auto item = makeItem(makeSpecimen(l.lab, unique("己")), l.code, "in_stock");
    statstest::makeOrder(
        {.lab = l.lab, .applicant = s.userID(kTeacher), .items = {item}, .orderNo = l.orderNo});
  }
  auto lines = [](const std::string& body) {
    return static_cast<std::int64_t>(std::count(body.begin(), body.end(), '\n')) - 1;
  };
  for (std::size_t i = 0; i < std::size(labs); ++i) {
    const auto& mine = labs[i];
    const auto& theirs = labs[1 - i];
    SCOPED_TRACE(mine.admin);
    // Names and purposes of these labs hold no line breaks, so a line is a row.
    auto stock = s.call(mine.admin, "GET", "/stats/export?kind=stock");
    ASSERT_EQ(stock.status, 200) << stock.body;
    EXPECT_NE(stock.body.find("\n" + mine.code + ","), std::string::npos);
    EXPECT_EQ(stock.body.find(theirs.code), std::string::npos);
    EXPECT_EQ(lines(stock.body),
              number(s.pool(),
                     "SELECT count(*) FROM specimen_item i JOIN specimen s ON s.id = "
                     "i.specimen_id WHERE s.lab_id = $1",
                     mine.lab));
    auto borrow = s.call(mine.admin, "GET", "/stats/export?kind=borrow");
    ASSERT_EQ(borrow.status, 200) << borrow.body;
    EXPECT_NE(borrow.body.find("\n" + mine.orderNo + ","), std::string::npos);
    EXPECT_EQ(borrow.body.find(theirs.orderNo), std::string::npos);
    EXPECT_EQ(lines(borrow.body),
              number(s.pool(), "SELECT count(*) FROM borrow_order WHERE lab_id = $1", mine.lab));
  }
}

// Each text is a specimen's name (stock file) and an order's purpose (borrow file).
TEST(ExportTest, FieldsAreQuotedWhereASpreadsheetNeedsIt) {
  struct Case {
    std::string text, field;
  };
  const Case cases[] = {
      {"蝴蝶标本", "蝴蝶标本"},
      {"a,b", "\"a,b\""},
      {"说\"好\"", "\"说\"\"好\"\"\""},
      {"\"", "\"\"\"\""},
      {"a\rb", "\"a\rb\""},
      {"a\nb", "\"a\nb\""},
      {"a\r\nb", "\"a\r\nb\""},
      {" 前空格", "\" 前空格\""},
      {"\t前制表", "\"\t前制表\""},
      {"\u3000全角空格", "\"\u3000全角空格\""},
      {"后空格 ", "后空格 "},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"x\\.", "x\\."},
      {"", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.text));
    auto lab = newLab();
    auto code = unique("Q");
    auto item = makeItem(makeSpecimen(lab, tc.text, "昆虫"), code, "in_stock");
    auto who = makeApplicant("孙五", "四班", lab);
    auto orderNo = unique("QO");
    makeOrder({.lab = lab,
               .applicant = who,
               .status = "approved",
               .expectReturn = "2024-05-14 10:00+08",
               .purpose = tc.text,
               .items = {item},
               .orderNo = orderNo});
    auto stock = asAdminOf(lab, "/stats/export?kind=stock");
    EXPECT_EQ(stock.body, csvFile({kStockHeader}) + code + "," + tc.field + ",昆虫,in_stock\n");
    auto borrow = asAdminOf(lab, "/stats/export?kind=borrow");
    EXPECT_EQ(borrow.body, csvFile({kBorrowHeader}) + orderNo + ",孙五,四班," + tc.field +
                               ",approved,2024-05-14 10:00\n");
  }
}

// 3,000 items with names of every kind: many buffers and batches, one file byte for byte.
TEST(ExportTest, LargeFileArrivesWhole) {
  auto lab = newLab();
  auto prefix = unique("BIG");
  invtest::mustExec(
      Stack::get().pool(),
      "INSERT INTO specimen (lab_id, name, category) SELECT $1, CASE g % 7 "
      "WHEN 0 THEN '标本,' || g WHEN 1 THEN 'say \"' || g || '\"' WHEN 2 THEN E'行\\n' || g "
      "WHEN 3 THEN ' ' || repeat('长', g % 40) WHEN 4 THEN repeat('ab', g % 300) "
      "WHEN 5 THEN '' ELSE '名' || g END, (ARRAY['昆虫', '植物', 'a,b'])[1 + g % 3] "
      "FROM generate_series(1, 3000) g",
      lab);
  invtest::mustExec(
      Stack::get().pool(),
      "INSERT INTO specimen_item (specimen_id, code, status) SELECT id, $2 || '-' || "
      "lpad((row_number() OVER (ORDER BY id))::text, 5, '0'), "
      "(ARRAY['in_stock', 'borrowed', 'lost'])[1 + id % 3] FROM specimen WHERE lab_id = $1",
      lab, prefix);
  auto want = csvFile(stockRows(lab));
  ASSERT_GT(want.size(), 200'000u);
  auto r = asAdminOf(lab, "/stats/export?kind=stock");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), want.size());
  EXPECT_TRUE(r.body == want) << "the file differs from the expected one";
}

TEST(ExportTest, DateThatIsNoCalendarDateIsRefused) {
  auto lab = newLab();
  for (const char* kind : {"stock", "usage", "borrow"}) {
    for (const char* query : {"from=abc", "to=2024-02-30", "from=2024-13-01"}) {
      SCOPED_TRACE(fmt::format("{} {}", kind, query));
      auto r = asAdminOf(lab, fmt::format("/stats/export?kind={}&{}", kind, query));
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(r.header("Content-Disposition"), "");
      EXPECT_EQ(errorOf(r), "日期格式不正确");
    }
  }
}

TEST(ExportTest, QueryFailingBeforeTheFirstRowAnswersFiveHundred) {
  auto lab = newLab();
  makeItem(makeSpecimen(lab, unique("败")), unique("FAIL"), "in_stock");
  struct Case {
    const char* kind;
    const char* table;
    const char* column;
  };
  const Case cases[] = {
      {"stock", "specimen_item", "code"},
      {"stock", "specimen", "category"},
      {"usage", "borrow_order", "applicant_id"},
      {"borrow", "borrow_order", "order_no"},
  };
  (void)asAdminOf(lab, "/stats");  // signed in while every table is whole
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} with {}.{} hidden", tc.kind, tc.table, tc.column));
    Response r;
    {
      HiddenColumn hidden(tc.table, tc.column);
      r = asAdminOf(lab, fmt::format("/stats/export?kind={}", tc.kind));
    }
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.header("Content-Disposition"), "");
    EXPECT_EQ(errorOf(r), "导出失败");
  }
}

// A raw connection with a small receive window, so that the server's writer blocks inside
// the first batch until the test reads.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int window = 16 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send(const std::string& bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
  }
  // Everything until the server closes the connection; false on a time-out or error.
  bool readToEnd(std::string& out) {
    char buf[65536];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return false;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The chunks of a chunked body; complete is true when the final (empty) chunk came.
struct Chunks {
  std::string body;
  bool complete = false;
  bool wellFormed = true;
};

Chunks decodeChunks(std::string_view raw) {
  Chunks c;
  while (!raw.empty()) {
    auto crlf = raw.find("\r\n");
    if (crlf == std::string_view::npos) return c.wellFormed = false, c;
    auto size = std::stoul(std::string(raw.substr(0, crlf)), nullptr, 16);
    raw.remove_prefix(crlf + 2);
    if (size == 0) {
      c.complete = raw == "\r\n";
      c.wellFormed = c.complete;
      return c;
    }
    if (raw.size() < size + 2 || raw.substr(size, 2) != "\r\n") return c.wellFormed = false, c;
    c.body.append(raw.substr(0, size));
    raw.remove_prefix(size + 2);
  }
  return c;
}

// The database session of the export ends while the first batch is on its way: the client
// gets the rows read so far in a chunked body without its final chunk, and the connection
// closes, so that no reader takes the cut file for a whole one.
TEST(ExportTest, FailureAfterTheFirstRowsCutsTheBody) {
  auto& s = Stack::get();
  auto lab = newLab();
  // 1,000 items of 20 kB each: the first batch of 500 is far more than the socket buffers.
  invtest::mustExec(s.pool(),
                    "INSERT INTO specimen (lab_id, name, category) SELECT $1, "
                    "lpad(g::text, 20000, 'x'), '昆虫' FROM generate_series(1, 1000) g",
                    lab);
  invtest::mustExec(s.pool(),
                    "INSERT INTO specimen_item (specimen_id, code, status) SELECT id, $2 || "
                    "lpad(id::text, 12, '0'), 'in_stock' FROM specimen WHERE lab_id = $1",
                    lab, unique("CUT"));
  auto rows = stockRows(lab);
  rows.resize(1 + 500);
  auto firstBatch = csvFile(rows);

  // An account of this test's own, signed in on a server of its own, for a raw connection.
  auto hash = crypto::hashPassword("export-cut-pw");
  ASSERT_TRUE(hash);
  auto user = unique("cutter");
  auto userID = invtest::number(s.pool(),
                                "INSERT INTO sys_user (username, password_hash, display_name, "
                                "role_code) VALUES ($1, $2, '切', 'super_admin') RETURNING id",
                                user, *hash);
  auto engine = s.server().Router();
  testsupport::LiveServer live(*engine);
  auto login = live.call("POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}},
                         web::JSON{{"username", user}, {"password", "export-cut-pw"}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  auto token = bodyOf(login)["token"].get<std::string>();

  RawClient client(live.port());
  ASSERT_TRUE(
      client.send(fmt::format("GET /api/v1/stats/export?kind=stock HTTP/1.1\r\nHost: t\r\n"
                              "Authorization: Bearer {}\r\nX-Lab-Id: {}\r\n\r\n",
                              token, lab)));
  // The cursor's session waits between fetches while the writer is blocked: end it.
  std::int64_t ended = 0;
  for (int i = 0; i < 400 && ended == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ended = invtest::number(s.pool(),
                            "SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity "
                            "WHERE datname = current_database() AND query LIKE 'FETCH FORWARD%' "
                            "AND state = 'idle in transaction'");
  }
  ASSERT_EQ(ended, 1) << "the export's session was not found";
  std::string raw;
  ASSERT_TRUE(client.readToEnd(raw)) << "the connection stayed open";
  (void)s.redis().del("user:sess:" + std::to_string(userID));

  auto headEnd = raw.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  auto head = raw.substr(0, headEnd);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  auto chunks = decodeChunks(std::string_view(raw).substr(headEnd + 4));
  EXPECT_TRUE(chunks.wellFormed);
  EXPECT_FALSE(chunks.complete) << "a cut file must not end like a whole one";
  EXPECT_FALSE(raw.ends_with("0\r\n\r\n"));
  EXPECT_EQ(chunks.body.size(), firstBatch.size());
  EXPECT_TRUE(chunks.body == firstBatch) << "the rows sent are not the first batch";
}

}  // namespace
}  // namespace statstest
