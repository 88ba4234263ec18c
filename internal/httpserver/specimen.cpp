#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "httpserver/answers.h"
#include "httpserver/auth.h"
#include "httpserver/item_status.h"
#include "httpserver/request.h"
#include "httpserver/server.h"
#include "httpserver/settings.h"
#include "redis/redis.h"

namespace httpserver {
namespace {

// PostgreSQL's SQLSTATE for a statement refused by a foreign key.
constexpr std::string_view kForeignKeyViolation = "23503";

// A contains-pattern for ILIKE; pattern characters in the text keep their meaning.
std::string contains(const std::string& text) { return "%" + text + "%"; }

// A blank text is no date; any other goes to the database as sent.
db::Param optDate(const std::string& text) {
  if (base::trimSpace(text).empty()) return std::nullopt;
  return text;
}

}  // namespace

void Server::listLabs(web::Context& c) {
  constexpr Column kColumns[] = {{"id", Col::Int}, {"name", Col::Text}, {"code", Col::Text}};
  answerList(c, db_.query("SELECT id, name, code FROM lab ORDER BY id"), "读取实验室失败",
             kColumns);
}

namespace {

// The name and code of a lab body; false when the body is unreadable or either is blank.
bool readLab(web::Context& c, std::string& name, std::string& code) {
  auto body = readJSON(c);
  if (!body || !body->text("name", name) || !body->text("code", code)) return false;
  return !base::trimSpace(name).empty() && !base::trimSpace(code).empty();
}

}  // namespace

void Server::createLab(web::Context& c) {
  std::string name, code;
  if (!readLab(c, name, code)) {
    fail(c, 400, "请填写实验室名称和编码");
    return;
  }
  auto row = db_.queryRow("INSERT INTO lab (name, code) VALUES ($1, $2) RETURNING id",
                          base::trimSpace(name), base::trimSpace(code));
  if (!row) {
    failWrite(c, row.error(), "实验室编码已存在", "保存实验室失败");
    return;
  }
  auto user = current(c);
  audit(db_, user.id, user.username, "新增实验室", "lab", name);
  c.json(200, web::JSON{{"id", row->int64(0, 0)}});
}

void Server::updateLab(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  std::string name, code;
  if (!readLab(c, name, code)) {
    fail(c, 400, "请填写实验室名称和编码");
    return;
  }
  auto n = db_.exec("UPDATE lab SET name = $1, code = $2 WHERE id = $3", base::trimSpace(name),
                    base::trimSpace(code), *id);
  if (!n) {
    failWrite(c, n.error(), "实验室编码已存在", "保存实验室失败");
    return;
  }
  if (*n == 0) {
    fail(c, 404, "实验室不存在");
    return;
  }
  auto user = current(c);
  audit(db_, user.id, user.username, "修改实验室", "lab", name);
  c.json(200, web::JSON{{"ok", true}});
}

void Server::listLocations(web::Context& c) {
  // The label reads the cabinet, layer and cell a second time.
  constexpr Column kColumns[] = {
      {"id", Col::Int},     {"lab_id", Col::Int}, {"lab_name", Col::Text}, {"cabinet", Col::Text},
      {"layer", Col::Text}, {"cell", Col::Text},  {"label", Col::Label},
  };
  db::Where where;
  if (auto [lab, scoped] = labScope(c); scoped)
    where.add("l.lab_id = " + where.bind(db::toParam(lab)));
  auto rows = db_.run(
      "SELECT l.id, l.lab_id, b.name, l.cabinet, l.layer, l.cell, l.cabinet, l.layer, l.cell "
      "FROM storage_location l JOIN lab b ON b.id = l.lab_id" +
          where.text() + " ORDER BY l.lab_id, l.cabinet, l.layer, l.cell",
      where.params());
  answerList(c, rows, "读取位置失败", kColumns);
}

namespace {

// The trimmed cabinet, layer and cell of a location body; false when the body is unreadable
// or any of them is blank.
bool readLocation(web::Context& c, std::string& cabinet, std::string& layer, std::string& cell) {
  auto body = readJSON(c);
  if (!body || !body->text("cabinet", cabinet) || !body->text("layer", layer) ||
      !body->text("cell", cell)) {
    return false;
  }
  cabinet = base::trimSpace(cabinet);
  layer = base::trimSpace(layer);
  cell = base::trimSpace(cell);
  return !cabinet.empty() && !layer.empty() && !cell.empty();
}

}  // namespace

void Server::createLocation(web::Context& c) {
  std::string cabinet, layer, cell;
  if (!readLocation(c, cabinet, layer, cell)) {
    fail(c, 400, "请填写柜号、层号和格位");
    return;
  }
  auto lab = labForCreation(c);
  if (lab == 0) {
    fail(c, 400, "请先选择实验室");
    return;
  }
  auto row = db_.queryRow(
      "INSERT INTO storage_location (lab_id, cabinet, layer, cell) VALUES ($1, $2, $3, $4) "
      "RETURNING id",
      lab, cabinet, layer, cell);
  if (!row) {
    failWrite(c, row.error(), "该格位已存在", "保存格位失败");
    return;
  }
  c.json(200, web::JSON{{"id", row->int64(0, 0)}});
}

void Server::updateLocation(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  std::string cabinet, layer, cell;
  if (!readLocation(c, cabinet, layer, cell)) {
    fail(c, 400, "请填写柜号、层号和格位");
    return;
  }
  auto row = db_.queryRow("SELECT lab_id FROM storage_location WHERE id = $1", *id);
  if (!row) {
    failRead(c, row.error(), "格位不存在", "读取格位失败");
    return;
  }
  if (otherLab(c, row->int64(0, 0))) {
    fail(c, 403, "不能修改其他实验室的格位");
    return;
  }
  auto n = db_.exec("UPDATE storage_location SET cabinet = $1, layer = $2, cell = $3 WHERE id = $4",
                    cabinet, layer, cell, *id);
  if (!n) {
    failWrite(c, n.error(), "该格位已存在", "保存格位失败");
    return;
  }
  if (*n == 0) {
    fail(c, 404, "格位不存在");
    return;
  }
  c.json(200, web::JSON{{"ok", true}});
}

void Server::deleteLocation(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  // A missing location is no error: deleting it again changes nothing.
  auto row = db_.queryRow("SELECT lab_id FROM storage_location WHERE id = $1", *id);
  if (!row && !db::notFound(row.error())) {
    fail(c, 500, "读取格位失败");
    return;
  }
  if (row && otherLab(c, row->int64(0, 0))) {
    fail(c, 403, "不能修改其他实验室的格位");
    return;
  }
  // The foreign key from items decides whether the location still holds any, whatever their
  // status (scrapped and lent ones keep pointing at it). It sees intakes that commit while the
  // delete runs, which a count made beforehand would miss.
  auto n = db_.exec("DELETE FROM storage_location WHERE id = $1", *id);
  if (!n && n.error().sqlstate == kForeignKeyViolation) {
    fail(c, 400, "该位置仍有标本，不能删除");
    return;
  }
  if (!n) {
    fail(c, 500, "删除失败");
    return;
  }
  c.json(200, web::JSON{{"ok", true}});
}

void Server::listSpecimens(web::Context& c) {
  db::Where where;
  if (auto [lab, scoped] = labScope(c); scoped)
    where.add("s.lab_id = " + where.bind(db::toParam(lab)));
  if (auto q = base::trimSpace(c.query("q")); !q.empty()) {
    auto p = where.bind(contains(q));
    where.add(fmt::format(
        "(s.name ILIKE {0} OR EXISTS (SELECT 1 FROM specimen_item i WHERE i.specimen_id = s.id "
        "AND i.code ILIKE {0}))",
        p));
  }
  if (auto category = base::trimSpace(c.query("category")); !category.empty()) {
    where.add("s.category = " + where.bind(category));
  }
  if (auto status = base::trimSpace(c.query("status")); !status.empty()) {
    where.add("EXISTS (SELECT 1 FROM specimen_item i WHERE i.specimen_id = s.id AND i.status = " +
              where.bind(status) + ")");
  }
  auto limit = queryInt(c, "limit", 50);
  if (limit < 1 || limit > 200) limit = 50;
  auto offset = queryInt(c, "offset", 0);
  auto limitP = where.bind(db::toParam(limit));
  auto offsetP = where.bind(db::toParam(offset));

  // The page is chosen first, so the item counts are computed for its rows only.
  auto sql = fmt::format(
      "WITH page AS (SELECT s.id, s.name, s.category, s.collect_place, s.collect_time, s.remark, "
      "s.species_id FROM specimen s{} ORDER BY s.id DESC LIMIT {} OFFSET {}) "
      "SELECT p.id, p.name, p.category, p.collect_place, p.collect_time, p.remark, "
      "COALESCE(sp.name_zh, ''), COALESCE(sp.name_latin, ''), count(i.id), "
      "count(i.id) FILTER (WHERE i.status = 'in_stock') "
      "FROM page p LEFT JOIN species sp ON sp.id = p.species_id "
      "LEFT JOIN specimen_item i ON i.specimen_id = p.id "
      "GROUP BY p.id, p.name, p.category, p.collect_place, p.collect_time, p.remark, "
      "sp.name_zh, sp.name_latin ORDER BY p.id DESC",
      where.text(), limitP, offsetP);
  constexpr Column kColumns[] = {
      {"id", Col::Int},
      {"name", Col::Text},
      {"category", Col::Text},
      {"collect_place", Col::Text},
      {"collect_time", Col::Text},
      {"remark", Col::Text},
      {"species_zh", Col::Text},
      {"species_latin", Col::Text},
      {"quantity", Col::Int},
      {"in_stock", Col::Int},
  };
  answerList(c, db_.run(sql, where.params()), "读取标本失败", kColumns);
}

void Server::createSpecimen(web::Context& c) {
  auto body = readJSON(c);
  std::string name, category, collectPlace, collectTime, remark, identifyResult, identifier,
      identifiedAt;
  std::optional<std::int64_t> speciesID, locationID;
  std::int64_t quantity = 0;
  if (!body || !body->text("name", name) || !body->text("category", category) ||
      !body->integer("species_id", speciesID) || !body->text("collect_place", collectPlace) ||
      !body->text("collect_time", collectTime) || !body->text("remark", remark) ||
      !body->integer("location_id", locationID) || !body->integer("quantity", quantity) ||
      !body->text("identify_result", identifyResult) || !body->text("identifier", identifier) ||
      !body->text("identified_at", identifiedAt) || base::trimSpace(name).empty() ||
      base::trimSpace(category).empty()) {
    fail(c, 400, "请填写标本名称和分类");
    return;
  }
  if (quantity < 1) quantity = 1;
  if (quantity > 100) {
    fail(c, 400, "单次入库最多 100 件");
    return;
  }
  auto lab = labForCreation(c);
  if (lab == 0) {
    fail(c, 400, "请先选择实验室");
    return;
  }
  auto user = current(c);

  // A fixed number of statements whatever the quantity, all in one transaction: a failure
  // keeps nothing of the intake (drawn sequence values stay consumed).
  auto tx = db_.begin();
  if (!tx) {
    fail(c, 500, "入库失败");
    return;
  }
  auto specimen = tx->queryRow(
      "INSERT INTO specimen (lab_id, species_id, name, category, collect_place, collect_time, "
      "remark) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id",
      lab, speciesID, base::trimSpace(name), category, collectPlace, optDate(collectTime), remark);
  if (!specimen) {
    failWrite(c, specimen.error(), "入库失败，请检查物种和日期", "入库失败");
    return;
  }
  auto specimenID = specimen->int64(0, 0);

  auto seq = tx->query("SELECT nextval('specimen_code_seq') FROM generate_series(1, $1) ORDER BY 1",
                       quantity);
  if (!seq || seq->size() != quantity) {
    fail(c, 500, "生成标本码失败");
    return;
  }
  auto day = base::localDate("");  // the date part of item codes
  std::vector<std::string> codes;
  codes.reserve(static_cast<std::size_t>(quantity));
  for (int i = 0; i < seq->size(); ++i)
    codes.push_back(fmt::format("SP{}{:04d}", day, seq->int64(i, 0)));

  // Items are inserted in code order, so their ids rise with their codes. A location of another
  // lab inserts no item; the check sits in the insert itself, so it cannot go stale between a
  // read and the write.
  auto items = tx->query(
      "INSERT INTO specimen_item (specimen_id, code, location_id, status) "
      "SELECT $1, t.code, $3::bigint, 'in_stock' "
      "FROM unnest($2::text[]) WITH ORDINALITY AS t(code, n) "
      "WHERE $3::bigint IS NULL OR EXISTS (SELECT 1 FROM storage_location l "
      "WHERE l.id = $3::bigint AND l.lab_id = $4) "
      "ORDER BY t.n RETURNING id",
      specimenID, db::arrayLiteral(codes), locationID, lab);
  if (!items) {
    failWrite(c, items.error(), "生成单件失败，请检查存放位置", "入库失败");
    return;
  }
  if (items->size() != quantity) {
    fail(c, 400, "生成单件失败，请检查存放位置");
    return;
  }
  std::vector<std::int64_t> itemIDs;
  for (int i = 0; i < items->size(); ++i) itemIDs.push_back(items->int64(i, 0));
  std::sort(itemIDs.begin(), itemIDs.end());

  auto movements = tx->exec(
      "INSERT INTO stock_movement (item_id, move_type, from_status, to_status, ref_type, ref_id, "
      "operator_id, remark) SELECT t.id, 'inbound', '', 'in_stock', 'specimen', $2, $3, '入库' "
      "FROM unnest($1::bigint[]) WITH ORDINALITY AS t(id, n) ORDER BY t.n",
      db::arrayLiteral(itemIDs), specimenID, user.id);
  if (!movements) {
    fail(c, 500, "入库失败");
    return;
  }

  if (!base::trimSpace(identifyResult).empty()) {
    auto ident = tx->exec(
        "INSERT INTO identification (specimen_id, result, identifier, identified_at, remark) "
        "VALUES ($1, $2, $3, $4, '')",
        specimenID, identifyResult, identifier, optDate(identifiedAt));
    if (!ident) {
      failWrite(c, ident.error(), "鉴定记录保存失败", "入库失败");
      return;
    }
  }
  if (!tx->commit()) {
    fail(c, 500, "入库失败");
    return;
  }

  std::string detail = name + " [";
  for (std::size_t i = 0; i < codes.size(); ++i) detail += (i == 0 ? "" : " ") + codes[i];
  detail += "]";
  audit(db_, user.id, user.username, "标本入库", "specimen", detail);
  c.json(200, web::JSON{{"id", specimenID}, {"codes", codes}});
}

web::JSON Server::loadItems(std::int64_t specimenID) {
  constexpr Column kColumns[] = {
      {"id", Col::Int},         {"code", Col::Text},
      {"status", Col::Text},    {"location_id", Col::OptInt},
      {"location", Col::Label},
  };
  auto rows = db_.query(
      "SELECT i.id, i.code, i.status, i.location_id, COALESCE(l.cabinet, ''), "
      "COALESCE(l.layer, ''), COALESCE(l.cell, '') FROM specimen_item i "
      "LEFT JOIN storage_location l ON l.id = i.location_id WHERE i.specimen_id = $1 "
      "ORDER BY i.id",
      specimenID);
  // A failed read leaves the detail without items rather than failing it.
  if (!rows) return web::JSON::array();
  return rowsJSON(*rows, kColumns);
}

void Server::getSpecimen(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  auto row = db_.queryRow(
      "SELECT s.id, s.lab_id, s.species_id, s.name, s.category, s.collect_place, s.collect_time, "
      "s.remark, COALESCE(sp.name_zh, ''), COALESCE(sp.name_latin, '') FROM specimen s "
      "LEFT JOIN species sp ON sp.id = s.species_id WHERE s.id = $1",
      *id);
  if (!row) {
    failRead(c, row.error(), "标本不存在", "读取标本失败");
    return;
  }
  if (otherLab(c, row->int64(0, 1))) {
    fail(c, 403, "不能查看其他实验室的标本");
    return;
  }
  // Like the items, identifications that cannot be read leave an empty list.
  constexpr Column kIdentColumns[] = {
      {"id", Col::Int},          {"result", Col::Text},
      {"identifier", Col::Text}, {"identified_at", Col::Text},
      {"remark", Col::Text},
  };
  auto ids = db_.query(
      "SELECT id, result, identifier, identified_at, remark FROM identification "
      "WHERE specimen_id = $1 ORDER BY id",
      *id);
  auto identifications = ids ? rowsJSON(*ids, kIdentColumns) : web::JSON::array();
  auto speciesID = row->optInt64(0, 2);
  c.json(200, web::JSON{{"id", row->int64(0, 0)},
                        {"lab_id", row->int64(0, 1)},
                        {"species_id", speciesID ? web::JSON(*speciesID) : web::JSON(nullptr)},
                        {"name", row->text(0, 3)},
                        {"category", row->text(0, 4)},
                        {"collect_place", row->text(0, 5)},
                        {"collect_time", row->text(0, 6)},
                        {"remark", row->text(0, 7)},
                        {"species_zh", row->text(0, 8)},
                        {"species_latin", row->text(0, 9)},
                        {"items", loadItems(*id)},
                        {"identifications", std::move(identifications)}});
}

void Server::updateSpecimen(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  auto body = readJSON(c);
  std::string name, category, collectPlace, collectTime, remark, identifyResult, identifier,
      identifiedAt;
  std::optional<std::int64_t> speciesID;
  if (!body || !body->text("name", name) || !body->text("category", category) ||
      !body->integer("species_id", speciesID) || !body->text("collect_place", collectPlace) ||
      !body->text("collect_time", collectTime) || !body->text("remark", remark) ||
      !body->text("identify_result", identifyResult) || !body->text("identifier", identifier) ||
      !body->text("identified_at", identifiedAt) || base::trimSpace(name).empty()) {
    fail(c, 400, "请填写标本名称");
    return;
  }
  auto row = db_.queryRow("SELECT lab_id FROM specimen WHERE id = $1", *id);
  if (!row) {
    failRead(c, row.error(), "标本不存在", "读取标本失败");
    return;
  }
  if (otherLab(c, row->int64(0, 0))) {
    fail(c, 403, "不能修改其他实验室的标本");
    return;
  }
  // The descriptive fields are replaced as a whole: a field left out is stored empty or null.
  auto n = db_.exec(
      "UPDATE specimen SET name = $1, category = $2, species_id = $3, collect_place = $4, "
      "collect_time = $5, remark = $6 WHERE id = $7",
      base::trimSpace(name), category, speciesID, collectPlace, optDate(collectTime), remark, *id);
  if (!n) {
    failWrite(c, n.error(), "保存标本失败", "保存标本失败");
    return;
  }
  if (*n == 0) {
    fail(c, 400, "保存标本失败");
    return;
  }
  // A further determination is recorded apart from the update; its failure is ignored.
  if (!base::trimSpace(identifyResult).empty()) {
    (void)db_.exec(
        "INSERT INTO identification (specimen_id, result, identifier, identified_at, remark) "
        "VALUES ($1, $2, $3, $4, '')",
        *id, identifyResult, identifier, optDate(identifiedAt));
  }
  auto user = current(c);
  audit(db_, user.id, user.username, "修改标本", "specimen", name);
  c.json(200, web::JSON{{"ok", true}});
}

void Server::addIdentification(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  auto body = readJSON(c);
  std::string result, identifier, identifiedAt, remark;
  if (!body || !body->text("result", result) || !body->text("identifier", identifier) ||
      !body->text("identified_at", identifiedAt) || !body->text("remark", remark) ||
      base::trimSpace(result).empty()) {
    fail(c, 400, "请填写鉴定结果");
    return;
  }
  auto row = db_.queryRow("SELECT lab_id FROM specimen WHERE id = $1", *id);
  if (!row) {
    failRead(c, row.error(), "标本不存在", "读取标本失败");
    return;
  }
  if (otherLab(c, row->int64(0, 0))) {
    fail(c, 403, "不能修改其他实验室的标本");
    return;
  }
  auto ident = db_.queryRow(
      "INSERT INTO identification (specimen_id, result, identifier, identified_at, remark) "
      "VALUES ($1, $2, $3, $4, $5) RETURNING id",
      *id, base::trimSpace(result), base::trimSpace(identifier), optDate(identifiedAt),
      base::trimSpace(remark));
  if (!ident) {
    failWrite(c, ident.error(), "保存鉴定记录失败", "保存鉴定记录失败");
    return;
  }
  auto user = current(c);
  audit(db_, user.id, user.username, "补录鉴定", "specimen", result);
  c.json(200, web::JSON{{"id", ident->int64(0, 0)}});
}

void Server::listItems(web::Context& c) {
  db::Where where;
  if (auto [lab, scoped] = labScope(c); scoped)
    where.add("s.lab_id = " + where.bind(db::toParam(lab)));
  if (auto status = base::trimSpace(c.query("status")); !status.empty()) {
    where.add("i.status = " + where.bind(status));
  }
  if (auto q = base::trimSpace(c.query("q")); !q.empty()) {
    auto p = where.bind(contains(q));
    where.add(fmt::format("(i.code ILIKE {0} OR s.name ILIKE {0})", p));
  }
  constexpr Column kColumns[] = {
      {"id", Col::Int},          {"code", Col::Text},          {"status", Col::Text},
      {"specimen_id", Col::Int}, {"specimen_name", Col::Text}, {"location", Col::Label},
  };
  auto rows = db_.run(
      "SELECT i.id, i.code, i.status, s.id, s.name, COALESCE(l.cabinet, ''), "
      "COALESCE(l.layer, ''), COALESCE(l.cell, '') FROM specimen_item i "
      "JOIN specimen s ON s.id = i.specimen_id "
      "LEFT JOIN storage_location l ON l.id = i.location_id" +
          where.text() + " ORDER BY i.id DESC LIMIT 200",
      where.params());
  answerList(c, rows, "读取单件失败", kColumns);
}

namespace {

constexpr std::string_view kItemWithLab =
    "SELECT i.status, i.code, s.lab_id FROM specimen_item i "
    "JOIN specimen s ON s.id = i.specimen_id WHERE i.id = $1";

}  // namespace

void Server::updateItem(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  auto body = readJSON(c);
  std::optional<std::int64_t> locationID;  // absent or null: the item gets no location
  if (!body || !body->integer("location_id", locationID)) {
    fail(c, 400, "参数不正确");
    return;
  }
  auto item = db_.queryRow(kItemWithLab, *id);
  if (!item) {
    failRead(c, item.error(), "单件不存在", "读取单件失败");
    return;
  }
  if (otherLab(c, item->int64(0, 2))) {
    fail(c, 403, "不能修改其他实验室的标本");
    return;
  }
  if (item->text(0, 0) != "in_stock") {
    fail(c, 400, "只有在库单件可以调整位置");
    return;
  }
  // The update tests the status again, so an item reserved meanwhile is not moved, and takes
  // only a location of the item's own lab.
  auto n = db_.exec(
      "UPDATE specimen_item i SET location_id = $1::bigint FROM specimen s "
      "WHERE i.id = $2 AND i.status = 'in_stock' AND s.id = i.specimen_id "
      "AND ($1::bigint IS NULL OR EXISTS (SELECT 1 FROM storage_location l "
      "WHERE l.id = $1::bigint AND l.lab_id = s.lab_id))",
      locationID, *id);
  if (!n) {
    failWrite(c, n.error(), "保存位置失败", "保存位置失败");
    return;
  }
  if (*n == 0) {
    fail(c, 400, "保存位置失败");
    return;
  }
  auto user = current(c);
  audit(db_, user.id, user.username, "调整存放位置", "specimen_item", item->text(0, 1));
  c.json(200, web::JSON{{"ok", true}});
}

void Server::scrapItem(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  auto tx = db_.begin();
  if (!tx) {
    fail(c, 500, "报废失败");
    return;
  }
  // The item row stays locked until the commit, so of two concurrent scraps (or a scrap and
  // a borrow) the second sees the first one's status.
  auto item = tx->queryRow(std::string(kItemWithLab) + " FOR UPDATE OF i", *id);
  if (!item) {
    // The read is part of the scrap's transaction, so its failure is the scrap's.
    failRead(c, item.error(), "单件不存在", "报废失败");
    return;
  }
  auto status = item->text(0, 0), code = item->text(0, 1);
  if (otherLab(c, item->int64(0, 2))) {
    fail(c, 403, "不能修改其他实验室的标本");
    return;
  }
  if (status != "in_stock" && status != "damaged") {
    fail(c, 400, "当前状态不能报废");
    return;
  }
  auto user = current(c);
  if (!tx->exec("UPDATE specimen_item SET status = 'scrapped' WHERE id = $1", *id) ||
      !tx->exec("INSERT INTO stock_movement (item_id, move_type, from_status, to_status, "
                "operator_id, remark) VALUES ($1, 'scrap', $2, 'scrapped', $3, '报废')",
                *id, status, user.id) ||
      !tx->commit()) {
    fail(c, 500, "报废失败");
    return;
  }
  dropItemStatus(rdb_, code);
  audit(db_, user.id, user.username, "标本报废", "specimen_item", code);
  c.json(200, web::JSON{{"ok", true}});
}

void Server::scan(web::Context& c) {
  auto code = base::trimSpace(c.query("code"));
  if (code.empty()) {
    fail(c, 400, "请输入标本码");
    return;
  }
  // A caller scoped to a lab finds only that lab's codes; another lab's code is unknown to it.
  auto [lab, scoped] = labScope(c);
  auto item = db_.queryRow(
      "SELECT i.id, i.status, s.id, s.name FROM specimen_item i "
      "JOIN specimen s ON s.id = i.specimen_id "
      "WHERE i.code = $1 AND ($2::bigint IS NULL OR s.lab_id = $2::bigint)",
      code, scoped ? std::optional<std::int64_t>(lab) : std::nullopt);
  if (!item) {
    failRead(c, item.error(), "没有这个标本码", "查询失败");
    return;
  }
  auto itemID = item->int64(0, 0);
  auto status = item->text(0, 1);
  cacheItemStatus(rdb_, code, status);

  // What the desk does next with the piece in hand, and the order it belongs to.
  std::string action = "detail";
  db::Result<db::Rows> order = std::unexpected(db::Error{});
  if (status == "borrowed") {
    action = "return";
    order = db_.queryRow(
        "SELECT o.id FROM borrow_order o JOIN borrow_order_item oi ON oi.order_id = o.id "
        "WHERE oi.item_id = $1 AND oi.returned_at IS NULL "
        "AND o.status IN ('lent', 'partial_return', 'overdue') ORDER BY o.id DESC LIMIT 1",
        itemID);
  } else if (status == "reserved") {
    action = "lend";
    order = db_.queryRow(
        "SELECT o.id FROM borrow_order o JOIN borrow_order_item oi ON oi.order_id = o.id "
        "WHERE oi.item_id = $1 AND oi.lend_confirmed_at IS NULL AND o.status = 'approved' "
        "ORDER BY o.id DESC LIMIT 1",
        itemID);
  }
  c.json(200, web::JSON{{"code", code},
                        {"item_id", itemID},
                        {"specimen_id", item->int64(0, 2)},
                        {"name", item->text(0, 3)},
                        {"status", status},
                        {"action", action},
                        {"order_id", order ? web::JSON(order->int64(0, 0)) : web::JSON(nullptr)}});
}

void Server::listMovements(web::Context& c) {
  db::Where where;
  if (auto [lab, scoped] = labScope(c); scoped)
    where.add("s.lab_id = " + where.bind(db::toParam(lab)));
  if (auto type = base::trimSpace(c.query("move_type")); !type.empty()) {
    where.add("m.move_type = " + where.bind(type));
  }
  if (auto q = base::trimSpace(c.query("q")); !q.empty())
    where.add("i.code ILIKE " + where.bind(contains(q)));
  constexpr Column kColumns[] = {
      {"id", Col::Int},         {"move_type", Col::Text},     {"from_status", Col::Text},
      {"to_status", Col::Text}, {"remark", Col::Text},        {"created_at", Col::Timestamp},
      {"code", Col::Text},      {"specimen_name", Col::Text}, {"operator", Col::Text},
  };
  auto rows = db_.run(
      "SELECT m.id, m.move_type, m.from_status, m.to_status, m.remark, m.created_at, i.code, "
      "s.name, COALESCE(u.display_name, '') FROM stock_movement m "
      "JOIN specimen_item i ON i.id = m.item_id JOIN specimen s ON s.id = i.specimen_id "
      "LEFT JOIN sys_user u ON u.id = m.operator_id" +
          where.text() + " ORDER BY m.id DESC LIMIT 200",
      where.params());
  answerList(c, rows, "读取流水失败", kColumns);
}

}  // namespace httpserver
