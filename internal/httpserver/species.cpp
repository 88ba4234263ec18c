/*
 * Serves the taxonomy tree and the species linked to it. Each handler checks its input, reads what
 * the change depends on, runs one write and then logs it, answering with an error and returning at
 * the first step that fails. The rank rule is enforced when a taxon is created and needs no later
 * check, because an update leaves parent and rank alone. Species hang on taxa through taxon_id,
 * which is why deleting a taxon looks at both tables.
 */
#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "httpserver/answers.h"
#include "httpserver/auth.h"
#include "httpserver/request.h"
#include "httpserver/server.h"
#include "httpserver/settings.h"

namespace httpserver {
namespace {

// The taxonomy descends one rank at a time: the only rank a child of each parent rank may
// have ("" is a root). A species-rank taxon has no entry, so it is always a leaf.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNextRank{{
    {"", "kingdom"},
    {"kingdom", "phylum"},
    {"phylum", "class"},
    {"class", "order"},
    {"order", "family"},
    {"family", "genus"},
    {"genus", "species"},
}};

// Finds the rank allowed below parentRank by a linear search. "genus" gives "species"; "species"
// itself, or a rank not in the table, gives nullopt, which createTaxon takes as a parent that can
// have no children.
std::optional<std::string_view> nextRank(std::string_view parentRank) {
  for (const auto& [parent, child] : kNextRank) {
    if (parent == parentRank) return child;
  }
  return std::nullopt;
}

}  // namespace

void Server::listTaxa(web::Context& c) {
  constexpr Column kColumns[] = {
      {"id", Col::Int},          {"parent_id", Col::OptInt}, {"rank", Col::Text},
      {"name_latin", Col::Text}, {"name_zh", Col::Text},
  };
  // The answer is a flat list; parent_id is what lets the client build the tree.
  answerList(c, db_.query("SELECT id, parent_id, rank, name_latin, name_zh FROM taxon ORDER BY id"),
             "读取分类失败", kColumns);
}

void Server::createTaxon(web::Context& c) {
  auto body = readJSON(c);
  std::optional<std::int64_t> parentID;
  std::string rank, latin, zh;
  // The body is tested first because the reads after it dereference it, and the first failure ends
  // the chain.
  if (!body || !body->integer("parent_id", parentID) || !body->text("rank", rank) ||
      !body->text("name_latin", latin) || !body->text("name_zh", zh) ||
      base::trimSpace(latin).empty()) {
    fail(c, 400, "请填写学名");
    return;
  }
  // A zero or negative parent counts as none: the new taxon is a root.
  if (parentID && *parentID <= 0) parentID.reset();
  // Stays empty for a root, and nextRank turns the empty rank into "kingdom".
  std::string parentRank;
  if (parentID) {
    auto row = db_.queryRow("SELECT rank FROM taxon WHERE id = $1", *parentID);
    // A failed read has to be told apart from a missing parent: the first answers 500, the second
    // 400. Both must be ruled out before the row is used below.
    if (!row && !db::notFound(row.error())) {
      fail(c, 500, "读取分类失败");
      return;
    }
    if (!row) {
      fail(c, 400, "上级分类不存在");
      return;
    }
    parentRank = row->text(0, 0);
  }
  auto childRank = nextRank(parentRank);
  if (!childRank) {
    fail(c, 400, "种下面不能再加分类");
    return;
  }
  // The client may leave the rank out. Under a "family" parent an empty rank becomes "genus",
  // whereas "species" sent there skips a level and is refused.
  if (rank.empty()) rank = *childRank;
  if (rank != *childRank) {
    fail(c, 400, "分类层级必须按界、门、纲、目、科、属、种依次添加");
    return;
  }
  auto row = db_.queryRow(
      "INSERT INTO taxon (parent_id, rank, name_latin, name_zh) VALUES ($1, $2, $3, $4) "
      "RETURNING id",
      parentID, rank, base::trimSpace(latin), base::trimSpace(zh));
  if (!row) {
    failWrite(c, row.error(), "该分类已存在", "保存分类失败");
    return;
  }
  auto user = current(c);
  // Logged only once the row is stored. The log's own result is ignored, so a failed entry does
  // not undo the new taxon.
  audit(db_, user.id, user.username, "新增分类", "taxon", latin);
  c.json(200, web::JSON{{"id", row->int64(0, 0)}});
}

void Server::updateTaxon(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  auto body = readJSON(c);
  std::string latin, zh;
  if (!body || !body->text("name_latin", latin) || !body->text("name_zh", zh) ||
      base::trimSpace(latin).empty()) {
    fail(c, 400, "请填写学名");
    return;
  }
  // Only the names change: the parent and the rank stay as created.
  auto n = db_.exec("UPDATE taxon SET name_latin = $1, name_zh = $2 WHERE id = $3",
                    base::trimSpace(latin), base::trimSpace(zh), *id);
  if (!n) {
    failWrite(c, n.error(), "该分类已存在", "保存分类失败");
    return;
  }
  // PostgreSQL counts the rows matched, not the rows that differ, so saving unchanged names still
  // gives 1 and zero means there is no such taxon.
  if (*n == 0) {
    fail(c, 404, "分类不存在");
    return;
  }
  auto user = current(c);
  audit(db_, user.id, user.username, "修改分类", "taxon", latin);
  c.json(200, web::JSON{{"ok", true}});
}

void Server::deleteTaxon(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  // The two counts exist to tell the user what stands in the way, child taxa or species. They are
  // separate statements from the delete, so they cannot hold off a row added in between.
  auto children = db_.queryRow("SELECT count(*) FROM taxon WHERE parent_id = $1", *id);
  if (!children) {
    fail(c, 500, "读取分类失败");
    return;
  }
  if (children->int64(0, 0) > 0) {
    fail(c, 400, "请先删除下级分类");
    return;
  }
  auto species = db_.queryRow("SELECT count(*) FROM species WHERE taxon_id = $1", *id);
  if (!species) {
    fail(c, 500, "读取物种失败");
    return;
  }
  if (species->int64(0, 0) > 0) {
    fail(c, 400, "该分类下仍有物种，不能删除");
    return;
  }
  // The foreign keys still refuse a delete that a concurrent insert made unsafe.
  auto n = db_.exec("DELETE FROM taxon WHERE id = $1", *id);
  if (!n) {
    failWrite(c, n.error(), "删除分类失败", "删除分类失败");
    return;
  }
  // The id never existed or another request deleted it first; nothing was removed, so nothing is
  // logged.
  if (*n == 0) {
    fail(c, 400, "删除分类失败");
    return;
  }
  auto user = current(c);
  audit(db_, user.id, user.username, "删除分类", "taxon", std::to_string(*id));
  c.json(200, web::JSON{{"ok", true}});
}

void Server::listSpecies(web::Context& c) {
  constexpr Column kColumns[] = {
      {"id", Col::Int},
      {"taxon_id", Col::OptInt},
      {"name_latin", Col::Text},
      {"name_zh", Col::Text},
      {"morphology", Col::Text},
      {"distribution", Col::Text},
      {"specimen_count", Col::Int},
  };
  // Zero stands for no filter. With a genus as filter, species linked to its species-rank taxa are
  // found; with a family, only those linked to the family or to one of its genera.
  auto taxon = queryID(c, "taxon_id");
  if (!taxon) return;
  db::Where where;
  // Species of the taxon itself and of its direct children match, nothing deeper.
  if (*taxon != 0) {
    where.add(fmt::format(
        "(s.taxon_id = {0} OR s.taxon_id IN (SELECT id FROM taxon WHERE parent_id = {0}))",
        where.bind(db::toParam(*taxon))));
  }
  // The pattern is bound once and its placeholder used for both names, so a match in either is
  // enough.
  if (auto q = base::trimSpace(c.query("q")); !q.empty()) {
    where.add(fmt::format("(s.name_zh ILIKE {0} OR s.name_latin ILIKE {0})",
                          where.bind(containsPattern(q))));
  }
  // The count is taken per species over all specimens, whatever lab they belong to.
  auto rows = db_.run(
      "SELECT s.id, s.taxon_id, s.name_latin, s.name_zh, s.morphology, s.distribution, "
      "(SELECT count(*) FROM specimen sp WHERE sp.species_id = s.id) FROM species s" +
          where.text() + " ORDER BY s.id DESC",
      where.params());
  answerList(c, rows, "读取物种失败", kColumns);
}

namespace {

// The input shared by create and update. An empty taxonID means no linked taxon and is stored as
// null. Which names are mandatory is left to the callers, since they differ on it.
struct SpeciesBody {
  std::optional<std::int64_t> taxonID;
  std::string latin, zh, morphology, distribution;
};

// The five species fields; nullopt when the body is unreadable.
std::optional<SpeciesBody> readSpecies(web::Context& c) {
  auto body = readJSON(c);
  SpeciesBody s;
  if (!body || !body->integer("taxon_id", s.taxonID) || !body->text("name_latin", s.latin) ||
      !body->text("name_zh", s.zh) || !body->text("morphology", s.morphology) ||
      !body->text("distribution", s.distribution)) {
    return std::nullopt;
  }
  return s;
}

}  // namespace

void Server::createSpecies(web::Context& c) {
  auto s = readSpecies(c);
  if (!s || base::trimSpace(s->latin).empty() || base::trimSpace(s->zh).empty()) {
    fail(c, 400, "请填写学名和中文名");
    return;
  }
  // A link is optional, but one that is given must point at a species-rank taxon. A missing taxon
  // and one of a higher rank get the same answer. Zero is looked up like any other id, not read as
  // none as in createTaxon.
  if (s->taxonID) {
    auto row = db_.queryRow("SELECT rank FROM taxon WHERE id = $1", *s->taxonID);
    if (!row && !db::notFound(row.error())) {
      fail(c, 500, "读取分类失败");
      return;
    }
    if (!row || row->text(0, 0) != "species") {
      fail(c, 400, "请关联到「种」这一级");
      return;
    }
  }
  auto row = db_.queryRow(
      "INSERT INTO species (taxon_id, name_latin, name_zh, morphology, distribution) "
      "VALUES ($1, $2, $3, $4, $5) RETURNING id",
      s->taxonID, base::trimSpace(s->latin), base::trimSpace(s->zh), s->morphology,
      s->distribution);
  if (!row) {
    failWrite(c, row.error(), "保存物种失败", "保存物种失败");
    return;
  }
  auto user = current(c);
  audit(db_, user.id, user.username, "新增物种", "species", s->zh);
  c.json(200, web::JSON{{"id", row->int64(0, 0)}});
}

void Server::updateSpecies(web::Context& c) {
  auto id = idParam(c);
  if (!id) return;
  auto s = readSpecies(c);
  // Only the Chinese name is required here, unlike on creation; a blank Latin name replaces the
  // stored one.
  if (!s || base::trimSpace(s->zh).empty()) {
    fail(c, 400, "请填写中文名");
    return;
  }
  // All five fields are replaced; the rank of a newly linked taxon is not checked here.
  auto n = db_.exec(
      "UPDATE species SET taxon_id = $1, name_latin = $2, name_zh = $3, morphology = $4, "
      "distribution = $5 WHERE id = $6",
      s->taxonID, base::trimSpace(s->latin), base::trimSpace(s->zh), s->morphology, s->distribution,
      *id);
  if (!n) {
    failWrite(c, n.error(), "保存物种失败", "保存物种失败");
    return;
  }
  // An unknown id shows up only as zero updated rows, and it answers 400 here where updateTaxon
  // answers 404.
  if (*n == 0) {
    fail(c, 400, "保存物种失败");
    return;
  }
  auto user = current(c);
  audit(db_, user.id, user.username, "修改物种", "species", s->zh);
  c.json(200, web::JSON{{"ok", true}});
}

}  // namespace httpserver
