// A read that fails is a storage failure, not a missing row: the handler answers 500 with its
// read message, and a row that really is missing still answers 404.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "inventory_stack.h"

namespace invtest {
namespace {

// Renames a column for its lifetime, so every statement that names it fails in the database.
class HiddenColumn {
 public:
  HiddenColumn(std::string table, std::string column)
      : table_(std::move(table)), column_(std::move(column)) {
    mustExec(Stack::get().pool(),
             fmt::format("ALTER TABLE {} RENAME COLUMN {} TO {}_hidden", table_, column_, column_));
  }
  ~HiddenColumn() {
    mustExec(Stack::get().pool(),
             fmt::format("ALTER TABLE {} RENAME COLUMN {}_hidden TO {}", table_, column_, column_));
  }
  HiddenColumn(const HiddenColumn&) = delete;
  HiddenColumn& operator=(const HiddenColumn&) = delete;

 private:
  std::string table_, column_;
};

TEST(FailedReadTest, AnswersTheReadMessageAndChangesNothing) {
  auto& s = Stack::get();
  auto cell = makeLocation(s.lab1(), unique("RD"), "1", "1");
  auto spec = makeSpecimen(s.lab1(), unique("读"));
  auto item = makeItem(spec, unique("READ"), "in_stock", cell);
  auto code = scalar(s.pool(), "SELECT code FROM specimen_item WHERE id = $1", item);
  auto taxon =
      number(s.pool(), "INSERT INTO taxon (rank, name_latin) VALUES ('kingdom', $1) RETURNING id",
             unique("Lectio"));
  auto sp = std::to_string(spec), it = std::to_string(item), lc = std::to_string(cell),
       tx = std::to_string(taxon);
  struct Case {
    const char* table;
    const char* column;
    std::string method, target, body;
    std::string error;  // with status 500
  };
  const Case cases[] = {
      {"specimen", "lab_id", "GET", "/specimens/" + sp, "", "读取标本失败"},
      {"specimen", "lab_id", "PUT", "/specimens/" + sp, R"({"name":"改"})", "读取标本失败"},
      {"specimen", "lab_id", "POST", "/specimens/" + sp + "/identifications", R"({"result":"鉴"})",
       "读取标本失败"},
      {"specimen_item", "status", "PUT", "/specimen-items/" + it, R"({"location_id":null})",
       "读取单件失败"},
      {"specimen_item", "status", "POST", "/specimen-items/" + it + "/scrap", "", "报废失败"},
      {"specimen_item", "status", "GET", "/scan?code=" + code, "", "查询失败"},
      {"storage_location", "lab_id", "PUT", "/locations/" + lc,
       R"({"cabinet":"Z","layer":"1","cell":"1"})", "读取格位失败"},
      {"storage_location", "lab_id", "DELETE", "/locations/" + lc, "", "读取格位失败"},
      {"taxon", "rank", "POST", "/taxa", fmt::format(R"({{"parent_id":{},"name_latin":"X"}})", tx),
       "读取分类失败"},
      {"taxon", "parent_id", "DELETE", "/taxa/" + tx, "", "读取分类失败"},
      {"species", "taxon_id", "DELETE", "/taxa/" + tx, "", "读取物种失败"},
      {"taxon", "rank", "POST", "/species",
       fmt::format(R"({{"taxon_id":{},"name_latin":"X","name_zh":"叉"}})", tx), "读取分类失败"},
  };
  s.call(kAdmin, "GET", "/labs");  // signed in while every table is whole
  auto state = [&] {
    return scalar(s.pool(),
                  "SELECT concat_ws('|', (SELECT count(*) FROM specimen), (SELECT count(*) FROM "
                  "specimen_item), (SELECT count(*) FROM identification), (SELECT count(*) FROM "
                  "storage_location), (SELECT count(*) FROM taxon), (SELECT count(*) FROM "
                  "species), (SELECT concat_ws(',', name, location_id, status) FROM specimen s "
                  "JOIN specimen_item i ON i.specimen_id = s.id WHERE i.id = $1))",
                  item);
  };
  auto before = state();
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("{} {} with {}.{} hidden", tc.method, tc.target, tc.table, tc.column));
    Response r;
    {
      HiddenColumn hidden(tc.table, tc.column);
      r = s.call(kAdmin, tc.method, tc.target, tc.body);
    }
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(errorOf(r), tc.error);
    EXPECT_EQ(state(), before);
  }

  // With every table whole, a missing row is still a 404.
  struct Missing {
    std::string method, target, body, error;
  };
  const Missing missing[] = {
      {"PUT", "/specimens/987654321", R"({"name":"改"})", "标本不存在"},
      {"POST", "/specimens/987654321/identifications", R"({"result":"鉴"})", "标本不存在"},
      {"PUT", "/specimen-items/987654321", R"({"location_id":null})", "单件不存在"},
      {"POST", "/specimen-items/987654321/scrap", "", "单件不存在"},
  };
  for (const auto& tc : missing) {
    auto r = s.call(kAdmin, tc.method, tc.target, tc.body);
    EXPECT_EQ(r.status, 404) << tc.method << " " << tc.target << ": " << r.body;
    EXPECT_EQ(errorOf(r), tc.error) << tc.method << " " << tc.target;
  }
}

}  // namespace
}  // namespace invtest
