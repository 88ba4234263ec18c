/*
 * Handles specimens from intake through listing, detail and editing to later determinations. A
 * specimen row describes the find, and its physical pieces are separate items, each with a code
 * and a status of its own. Intake writes the specimen, its items, their first journal entries and
 * an optional determination in one transaction. Single specimens are checked against the caller's
 * lab before their details are shown or changed, and the list is narrowed by labScope. Successful
 * changes are logged after the write.
 */
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "httpserver/answers.h"
#include "httpserver/auth.h"
#include "httpserver/request.h"
#include "httpserver/server.h"
#include "httpserver/settings.h"

namespace httpserver {
namespace {

// One determination of a specimen: specimen, result, identifier, date and remark; its id comes
// back.
constexpr std::string_view kInsertIdentification =
    "INSERT INTO identification (specimen_id, result, identifier, identified_at, remark) "
    "VALUES ($1, $2, $3, $4, $5) RETURNING id";

// A blank text is no date; any other goes to the database as sent.
db::Param optDate(const std::string& text) {
  // Only blankness is tested, so judging whether the text is a proper date is left to the database
  // when the caller writes it.
  if (base::trimSpace(text).empty()) return std::nullopt;
  return text;
}

// Whether the caller may change specimen id: a missing specimen answers 404, a failed read
// 500 and another lab's specimen 403, and the handler returns at once.
bool specimenInScope(web::Context& c, db::Pool& db, std::int64_t id) {
  // The lab compared is the one stored with the specimen, never one sent in the request.
  auto row = db.queryRow("SELECT lab_id FROM specimen WHERE id = $1", id);
  if (!row) {
    failRead(c, row.error(), "标本不存在", "读取标本失败");
    return false;
  }
  if (otherLab(c, row->int64(0, 0))) {
    fail(c, 403, "不能修改其他实验室的标本");
    return false;
  }
  return true;
}

}  // namespace

void Server::listSpecimens(web::Context& c) {
  db::Where where;
  // A caller who is not bound to a lab gets no condition here and so sees the specimens of all
  // labs.
  if (auto [lab, scoped] = labScope(c); scoped)
    where.add("s.lab_id = " + where.bind(db::toParam(lab)));
  // The search covers the specimen's name and its item codes. EXISTS rather than a join keeps a
  // specimen with several matching codes to one row, which the page limit relies on.
  if (auto q = base::trimSpace(c.query("q")); !q.empty()) {
    auto p = where.bind(containsPattern(q));
    where.add(fmt::format(
        "(s.name ILIKE {0} OR EXISTS (SELECT 1 FROM specimen_item i WHERE i.specimen_id = s.id "
        "AND i.code ILIKE {0}))",
        p));
  }
  if (auto category = base::trimSpace(c.query("category")); !category.empty()) {
    where.add("s.category = " + where.bind(category));
  }
  // One item in the wanted status is enough. A specimen with nine items in stock and one in
  // another status is found under either status.
  if (auto status = base::trimSpace(c.query("status")); !status.empty()) {
    where.add("EXISTS (SELECT 1 FROM specimen_item i WHERE i.specimen_id = s.id AND i.status = " +
              where.bind(status) + ")");
  }
  auto limit = queryInt(c, "limit", 50);
  // A limit out of range falls back to the default instead of being cut to the nearest bound: 200
  // is kept, 500 becomes 50.
  if (limit < 1 || limit > 200) limit = 50;
  auto offset = queryInt(c, "offset", 0);
  // Bound after the filters, whose number varies, so the placeholders come from bind and are not
  // written out. With a lab scope and a search text only, these are the third and fourth
  // parameters.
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
  // Names pair with the selected columns by position, so both lists must change together. The last
  // two are counts of i.id, which ignore the nulls of the left join: a specimen without items
  // shows 0, not 1.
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
  // A quantity left out, zero or negative means one piece. Too large a quantity is refused, not
  // cut: 100 passes, 101 answers 400.
  if (quantity < 1) quantity = 1;
  if (quantity > 100) {
    fail(c, 400, "单次入库最多 100 件");
    return;
  }
  // Zero means that no lab could be settled for the new specimen, so the intake stops before a
  // transaction is opened.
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

  // One statement draws all the numbers. Sorting them makes the codes ascend, but they need not be
  // consecutive, since other intakes can draw from the same sequence at the same time.
  auto seq = tx->query("SELECT nextval('specimen_code_seq') FROM generate_series(1, $1) ORDER BY 1",
                       quantity);
  if (!seq || seq->size() != quantity) {
    fail(c, 500, "生成标本码失败");
    return;
  }
  auto day = base::localDate("");  // the date part of item codes
  std::vector<std::string> codes;
  codes.reserve(static_cast<std::size_t>(quantity));
  // The number is padded to at least four digits and never shortened: 42 becomes 0042, and 12345
  // keeps its five digits.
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
  // A location that does not belong to the lab makes the insert succeed with no rows, so only this
  // comparison catches it: for a quantity of 3, zero ids come back and the intake is refused.
  // Without a location the condition holds and the items are stored with none.
  if (items->size() != quantity) {
    fail(c, 400, "生成单件失败，请检查存放位置");
    return;
  }
  std::vector<std::int64_t> itemIDs;
  for (int i = 0; i < items->size(); ++i) itemIDs.push_back(items->int64(i, 0));
  // PostgreSQL does not promise that RETURNING follows the ORDER BY of the select. Sorting the ids
  // restores the order of the codes, so the journal rows are written in that order too.
  std::sort(itemIDs.begin(), itemIDs.end());

  // Opens the journal with one entry per item. The empty from_status says the item had no earlier
  // state, and sharing the transaction means no item is kept without its entry.
  auto movements = tx->exec(
      "INSERT INTO stock_movement (item_id, move_type, from_status, to_status, ref_type, ref_id, "
      "operator_id, remark) SELECT t.id, 'inbound', '', 'in_stock', 'specimen', $2, $3, '入库' "
      "FROM unnest($1::bigint[]) WITH ORDINALITY AS t(id, n) ORDER BY t.n",
      db::arrayLiteral(itemIDs), specimenID, user.id);
  if (!movements) {
    fail(c, 500, "入库失败");
    return;
  }

  // A determination is recorded only when it has a result; an identifier or date sent without one
  // is dropped. A failure here gives up the whole intake, unlike in updateSpecimen.
  if (!base::trimSpace(identifyResult).empty()) {
    auto ident = tx->exec(kInsertIdentification, specimenID, identifyResult, identifier,
                          optDate(identifiedAt), std::string());
    if (!ident) {
      failWrite(c, ident.error(), "鉴定记录保存失败", "入库失败");
      return;
    }
  }
  // Nothing is kept until this succeeds, so the log entry and the answer with the codes have to
  // come after it.
  if (!tx->commit()) {
    fail(c, 500, "入库失败");
    return;
  }

  // Lists the codes after the name, separated by spaces, so that an intake of two reads as the
  // name followed by [code1 code2].
  std::string detail = name + " [";
  for (std::size_t i = 0; i < codes.size(); ++i) detail += (i == 0 ? "" : " ") + codes[i];
  detail += "]";
  audit(db_, user.id, user.username, "标本入库", "specimen", detail);
  c.json(200, web::JSON{{"id", specimenID}, {"codes", codes}});
}

web::JSON Server::loadItems(std::int64_t specimenID) {
  // Five entries describe seven selected columns: the label at the end is made from cabinet, layer
  // and cell together, so those three must stay last and in a row.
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
  // The left join keeps a specimen that has no species; its species names then come back empty.
  auto row = db_.queryRow(
      "SELECT s.id, s.lab_id, s.species_id, s.name, s.category, s.collect_place, s.collect_time, "
      "s.remark, COALESCE(sp.name_zh, ''), COALESCE(sp.name_latin, '') FROM specimen s "
      "LEFT JOIN species sp ON sp.id = s.species_id WHERE s.id = $1",
      *id);
  if (!row) {
    failRead(c, row.error(), "标本不存在", "读取标本失败");
    return;
  }
  // The lab is known only once the row is read. Checking it here keeps the queries for
  // determinations and items from running for a caller of another lab.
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
  // A specimen without a species answers null, which a client can tell apart from an id.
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
  // Only the name is required here; a category may be blank, though createSpecimen insists on one.
  if (!body || !body->text("name", name) || !body->text("category", category) ||
      !body->integer("species_id", speciesID) || !body->text("collect_place", collectPlace) ||
      !body->text("collect_time", collectTime) || !body->text("remark", remark) ||
      !body->text("identify_result", identifyResult) || !body->text("identifier", identifier) ||
      !body->text("identified_at", identifiedAt) || base::trimSpace(name).empty()) {
    fail(c, 400, "请填写标本名称");
    return;
  }
  // Must come before the update, whose WHERE clause tests the id alone and not the lab. On false
  // the error has already been sent.
  if (!specimenInScope(c, db_, *id)) return;
  // The descriptive fields are replaced as a whole: a field left out is stored empty or null.
  auto n = db_.exec(
      "UPDATE specimen SET name = $1, category = $2, species_id = $3, collect_place = $4, "
      "collect_time = $5, remark = $6 WHERE id = $7",
      base::trimSpace(name), category, speciesID, collectPlace, optDate(collectTime), remark, *id);
  if (!n) {
    failWrite(c, n.error(), "保存标本失败", "保存标本失败");
    return;
  }
  // The specimen existed at the scope check, so zero rows means it went away between the two
  // statements.
  if (*n == 0) {
    fail(c, 400, "保存标本失败");
    return;
  }
  // A further determination is recorded apart from the update; its failure is ignored.
  if (!base::trimSpace(identifyResult).empty()) {
    (void)db_.exec(kInsertIdentification, *id, identifyResult, identifier, optDate(identifiedAt),
                   std::string());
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
  // The same lab rule as for editing: adding a determination counts as changing the specimen.
  if (!specimenInScope(c, db_, *id)) return;
  // The texts are trimmed before they are stored, while the determinations written by
  // createSpecimen and updateSpecimen keep them as sent. The write is the whole point of this
  // request, so its failure is answered, not ignored.
  auto ident =
      db_.queryRow(kInsertIdentification, *id, base::trimSpace(result), base::trimSpace(identifier),
                   optDate(identifiedAt), base::trimSpace(remark));
  if (!ident) {
    failWrite(c, ident.error(), "保存鉴定记录失败", "保存鉴定记录失败");
    return;
  }
  auto user = current(c);
  audit(db_, user.id, user.username, "补录鉴定", "specimen", result);
  // The id returned is that of the new determination, not of the specimen.
  c.json(200, web::JSON{{"id", ident->int64(0, 0)}});
}

}  // namespace httpserver
