#include <string>
#include <string_view>

#include "base/strings.h"
#include "httpserver/answers.h"
#include "httpserver/auth.h"
#include "httpserver/request.h"
#include "httpserver/server.h"
#include "httpserver/settings.h"

namespace httpserver {
namespace {

// PostgreSQL's SQLSTATE for a statement refused by a foreign key.
constexpr std::string_view kForeignKeyViolation = "23503";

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

}  // namespace httpserver
