/*
 * Checks the classification tree and the species records linked to it, calling the API and reading
 * the tables to confirm what was stored. Most tests start from ladder(), which builds a fresh
 * chain of seven taxa through createTaxon(), and then pick taxa by their position in it: 4 is the
 * family, 5 the genus and 6 the species rank. Names come from unique() where a clash would matter,
 * because the tests share their tables and do not assume them empty.
 */
#include <gtest/gtest.h>

#include "inventory_stack.h"

namespace invtest {
namespace {

// Creates a taxon through the API; 0 when it was refused.
std::int64_t createTaxon(std::optional<std::int64_t> parent, const std::string& rank,
                         const std::string& latin) {
  web::JSON body{{"rank", rank}, {"name_latin", latin}, {"name_zh", "中" + latin}};
  // The key is left out for a root, while a parent of 0 is sent as 0; the first test relies on the
  // two being different requests.
  if (parent) body["parent_id"] = *parent;
  auto r = Stack::get().call(kAdmin, "POST", "/taxa", body.dump());
  EXPECT_EQ(r.status, 200) << latin << ": " << r.body;
  // In ladder() a 0 would become the next parent and start a new root, so one refusal also upsets
  // the ranks after it. The failed expectation above names the first cause.
  return r.status == 200 ? bodyOf(r)["id"].get<std::int64_t>() : 0;
}

// Reads the stored rank, which the server may have chosen itself when the request left it empty.
std::string rankOf(std::int64_t id) {
  return scalar(Stack::get().pool(), "SELECT rank FROM taxon WHERE id = $1", id);
}

// A chain from a new kingdom down to a species-rank taxon, each made with an empty rank.
std::vector<std::int64_t> ladder() {
  std::vector<std::int64_t> ids;
  std::optional<std::int64_t> parent;
  // Seven rounds for seven ranks. The first has no parent and each later one hangs below the taxon
  // just made.
  for (int i = 0; i < 7; ++i) {
    auto id = createTaxon(parent, "", unique("Rung"));
    ids.push_back(id);
    parent = id;
  }
  return ids;
}

TEST(TaxaTest, EmptyRankFollowsTheLadderAndAGivenRankMustMatchIt) {
  auto chain = ladder();
  const std::vector<std::string> ranks{"kingdom", "phylum", "class",  "order",
                                       "family",  "genus",  "species"};
  // The requests carried no rank, so these values were derived from the parent's rank alone.
  for (std::size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(rankOf(chain[i]), ranks[i]) << i;

  auto& s = Stack::get();
  struct Case {
    const char* name;
    web::JSON body;
    int status;
    std::string error;
  };
  // A given rank is only a check: it has to equal the one that follows the parent's, letter case
  // included. Below a genus that makes "species" right and "family" wrong. Below a species there
  // is no next rank, so the request is refused with a message of its own even when it names none.
  const Case cases[] = {
      {"root of rank phylum",
       {{"rank", "phylum"}, {"name_latin", unique("P")}},
       400,
       "分类层级必须按界、门、纲、目、科、属、种依次添加"},
      {"rank compared exactly",
       {{"rank", "Kingdom"}, {"name_latin", unique("K")}},
       400,
       "分类层级必须按界、门、纲、目、科、属、种依次添加"},
      {"family under a genus",
       {{"parent_id", chain[5]}, {"rank", "family"}, {"name_latin", unique("F")}},
       400,
       "分类层级必须按界、门、纲、目、科、属、种依次添加"},
      {"species under a genus",
       {{"parent_id", chain[5]}, {"rank", "species"}, {"name_latin", unique("S")}},
       200,
       ""},
      {"anything under a species",
       {{"parent_id", chain[6]}, {"name_latin", unique("X")}},
       400,
       "种下面不能再加分类"},
      {"unknown parent",
       {{"parent_id", 987654321}, {"name_latin", unique("X")}},
       400,
       "上级分类不存在"},
      {"blank Latin name", {{"name_latin", "  "}}, 400, "请填写学名"},
      {"Latin name of wrong type", {{"name_latin", 5}}, 400, "请填写学名"},
      {"student", {{"name_latin", unique("X")}}, 403, "没有权限"},
  };
  for (const auto& tc : cases) {
    // The caller is chosen by the name of the case, so renaming that case would send it as
    // administrator and change its result.
    auto user = std::string(tc.name) == "student" ? std::string_view("student") : kAdmin;
    auto r = s.call(user, "POST", "/taxa", tc.body.dump());
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    // An empty text marks a case that is accepted and has no error to compare.
    if (!tc.error.empty()) {
      EXPECT_EQ(errorOf(r), tc.error) << tc.name;
    }
  }

  // A zero parent makes a root, which is a kingdom.
  auto root = createTaxon(0, "", unique("Zero"));
  EXPECT_EQ(rankOf(root), "kingdom");
  // scalar() shows a null as "<null>", so this tells a missing parent from a stored 0.
  EXPECT_EQ(scalar(s.pool(), "SELECT parent_id FROM taxon WHERE id = $1", root), "<null>");
}

TEST(TaxaTest, UniquenessIsPerParent) {
  auto& s = Stack::get();
  auto latin = unique("Animalia");
  createTaxon(std::nullopt, "kingdom", latin);
  // Sends the name with blanks and without a rank, and it still clashes, so names are compared
  // after trimming. Both are roots: SQL by default treats null parents as distinct, and uniqueness
  // has to hold for them all the same.
  auto again = s.call(kAdmin, "POST", "/taxa", web::JSON{{"name_latin", " " + latin + " "}}.dump());
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(errorOf(again), "该分类已存在");

  auto a = ladder(), b = ladder();
  auto genus = unique("Papilio");
  // The same genus name goes under the families of two separate chains, and both are accepted.
  auto first = createTaxon(a[4], "genus", genus);
  auto second = createTaxon(b[4], "genus", genus);
  EXPECT_NE(first, second);
  EXPECT_EQ(
      scalar(s.pool(), "SELECT detail FROM sys_log WHERE action = '新增分类' ORDER BY id DESC"),
      genus);
}

TEST(TaxaTest, UpdateRenamesOnlyAndDeleteTakesLeavesWithoutSpecies) {
  auto& s = Stack::get();
  auto chain = ladder();
  // A second genus in the same family serves twice: as the name to clash with and later as the
  // leaf to delete.
  auto sibling = createTaxon(chain[4], "genus", unique("Sib"));
  auto latinOf = [&](std::int64_t id) {
    return scalar(s.pool(), "SELECT name_latin FROM taxon WHERE id = $1", id);
  };
  auto siblingLatin = latinOf(sibling);
  // Links a species record to the lowest taxon, which then has no children but still may not be
  // deleted.
  auto sp = s.call(
      kAdmin, "POST", "/species",
      web::JSON{{"taxon_id", chain[6]}, {"name_latin", "Linked"}, {"name_zh", "挂接"}}.dump());
  ASSERT_EQ(sp.status, 200) << sp.body;
  auto path = [](std::int64_t id) { return "/taxa/" + std::to_string(id); };

  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
    std::string error;
  };
  // The order matters: the sibling has to exist for the clash and is deleted only in the last
  // case. An unknown taxon gives 404 when renamed but 400 when deleted.
  const Case cases[] = {
      {"rename blank", "PUT", path(chain[5]), R"({"name_latin":" "})", 400, "请填写学名"},
      {"rename unknown", "PUT", path(987654321), R"({"name_latin":"Nobody"})", 404, "分类不存在"},
      {"rename onto a sibling", "PUT", path(chain[5]),
       web::JSON{{"name_latin", siblingLatin}}.dump(), 400, "该分类已存在"},
      {"rename", "PUT", path(chain[5]), R"({"name_latin":" Renamed ","name_zh":" 改名 "})", 200,
       ""},
      {"delete a family with a genus", "DELETE", path(chain[4]), "", 400, "请先删除下级分类"},
      {"delete a species with a species record", "DELETE", path(chain[6]), "", 400,
       "该分类下仍有物种，不能删除"},
      {"delete unknown", "DELETE", path(987654321), "", 400, "删除分类失败"},
      {"delete a leaf", "DELETE", path(sibling), "", 200, ""},
  };
  for (const auto& tc : cases) {
    auto r = s.call(kAdmin, tc.method, tc.target, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(errorOf(r), tc.error) << tc.name;
    }
  }
  // The rename sent no rank and the row is still a genus; both names were trimmed before they were
  // stored.
  EXPECT_EQ(scalar(s.pool(),
                   "SELECT name_latin || '|' || name_zh || '|' || rank FROM taxon WHERE id = $1",
                   chain[5]),
            "Renamed|改名|genus");
  EXPECT_EQ(number(s.pool(), "SELECT count(*) FROM taxon WHERE id = $1", sibling), 0);
  // A deletion is logged by id, whereas adding and renaming log the Latin name.
  EXPECT_EQ(
      scalar(s.pool(), "SELECT detail FROM sys_log WHERE action = '删除分类' ORDER BY id DESC"),
      std::to_string(sibling));
  EXPECT_EQ(
      scalar(s.pool(), "SELECT detail FROM sys_log WHERE action = '修改分类' ORDER BY id DESC"),
      " Renamed ");
}

TEST(SpeciesTest, CreationInsistsOnASpeciesRankAndUpdateDoesNot) {
  auto& s = Stack::get();
  auto chain = ladder();
  auto genus = chain[5], species = chain[6];
  struct Case {
    const char* name;
    web::JSON body;
    int status;
    std::string error;
  };
  // A taxon of another rank and one that does not exist get the same answer. Leaving the taxon out
  // is allowed, so a species record may stand outside the tree.
  const Case cases[] = {
      {"linked to a genus",
       {{"taxon_id", genus}, {"name_latin", "G"}, {"name_zh", "属"}},
       400,
       "请关联到「种」这一级"},
      {"linked to nothing known",
       {{"taxon_id", 987654321}, {"name_latin", "G"}, {"name_zh", "属"}},
       400,
       "请关联到「种」这一级"},
      {"blank Chinese name", {{"name_latin", "G"}, {"name_zh", " "}}, 400, "请填写学名和中文名"},
      {"blank Latin name", {{"name_latin", ""}, {"name_zh", "名"}}, 400, "请填写学名和中文名"},
      {"without taxon", {{"name_latin", "Free"}, {"name_zh", "自由"}}, 200, ""},
      {"linked to a species",
       {{"taxon_id", species},
        {"name_latin", " Papilio xuthus "},
        {"name_zh", " 柑橘凤蝶 "},
        {"morphology", " 黑黄 "}},
       200,
       ""},
  };
  std::int64_t made = 0;
  for (const auto& tc : cases) {
    auto r = s.call(kAdmin, "POST", "/species", tc.body.dump());
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(errorOf(r), tc.error) << tc.name;
    }
    // Keeps the id of the last record accepted. The checks below expect the one linked to a
    // species, so that case has to stay the last accepted one in the list.
    if (r.status == 200) made = bodyOf(r)["id"].get<std::int64_t>();
  }
  // Both names are trimmed, but the morphology keeps its blanks.
  EXPECT_EQ(
      scalar(s.pool(),
             "SELECT name_latin || '|' || name_zh || '|' || morphology FROM species WHERE id = $1",
             made),
      "Papilio xuthus|柑橘凤蝶| 黑黄 ");
  EXPECT_EQ(
      scalar(s.pool(), "SELECT detail FROM sys_log WHERE action = '新增物种' ORDER BY id DESC"),
      " 柑橘凤蝶 ");

  auto path = "/species/" + std::to_string(made);
  // The link to a genus that creation refused is accepted here, and so is the missing Latin name:
  // an update insists only on the Chinese one.
  auto toGenus =
      s.call(kAdmin, "PUT", path, web::JSON{{"taxon_id", genus}, {"name_zh", "改到属"}}.dump());
  EXPECT_EQ(toGenus.status, 200) << toGenus.body;
  // Omitted fields are emptied, so genus 12 gives "12||". They must be empty texts and not null,
  // since || with a null operand makes the whole result null.
  EXPECT_EQ(
      scalar(s.pool(),
             "SELECT taxon_id || '|' || name_latin || '|' || morphology FROM species WHERE id = $1",
             made),
      std::to_string(genus) + "||");
  EXPECT_EQ(
      scalar(s.pool(), "SELECT detail FROM sys_log WHERE action = '修改物种' ORDER BY id DESC"),
      "改到属");
  auto blank = s.call(kAdmin, "PUT", path, R"({"name_latin":"X","name_zh":"  "})");
  EXPECT_EQ(errorOf(blank), "请填写中文名");
  auto unknown = s.call(kAdmin, "PUT", "/species/987654321", R"({"name_zh":"无"})");
  // An unknown species record is answered with 400, not with 404 as an unknown taxon is on
  // renaming.
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(errorOf(unknown), "保存物种失败");
  auto teacher = s.call(kTeacher, "PUT", path, R"({"name_zh":"无"})");
  EXPECT_EQ(errorOf(teacher), "没有权限");
}

TEST(SpeciesTest, TaxonFilterReachesOneLevelDown) {
  auto& s = Stack::get();
  auto chain = ladder();
  auto family = chain[4], genus = chain[5], species = chain[6];
  auto make = [&](std::optional<std::int64_t> taxon, const std::string& zh) {
    // Inserted directly, because the API refuses to create a record linked to a genus or a family.
    auto id = number(
        s.pool(),
        "INSERT INTO species (taxon_id, name_latin, name_zh) VALUES ($1, $2, $3) RETURNING id",
        taxon, "Latin " + zh, zh);
    return id;
  };
  auto onGenus = make(genus, unique("属上"));
  auto onSpecies = make(species, unique("种上"));
  auto onFamily = make(family, unique("科上"));
  // Specimens of every lab count.
  for (auto lab : {s.lab1(), s.lab2()}) {
    // One specimen in each lab points to the same species, so a count limited to one lab would
    // give 1 and not 2.
    mustExec(s.pool(), "UPDATE specimen SET species_id = $1 WHERE id = $2", onSpecies,
             makeSpecimen(lab, unique("带物种")));
  }

  auto idsFor = [&](const std::string& query) {
    auto r = s.call(kTeacher, "GET", "/species?" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    std::vector<std::int64_t> ids;
    for (const auto& it : itemsOf(r)) ids.push_back(it["id"].get<std::int64_t>());
    return ids;
  };
  // The filter takes the taxon itself and its direct children. The newest record comes first, so
  // the one on the species rank, made after the one on the genus, leads.
  EXPECT_EQ(idsFor("taxon_id=" + std::to_string(genus)),
            (std::vector<std::int64_t>{onSpecies, onGenus}));
  EXPECT_EQ(
      idsFor("taxon_id=" + std::to_string(family)),
      (std::vector<std::int64_t>{onFamily, onGenus}));  // the species-rank one is two levels down
  // The encoded text is 种上, the start of the Chinese name, so both filters have to hold together.
  EXPECT_EQ(idsFor("taxon_id=" + std::to_string(species) + "&q=%E7%A7%8D%E4%B8%8A"),
            (std::vector<std::int64_t>{onSpecies}));
  EXPECT_EQ(idsFor("taxon_id=" + std::to_string(genus) + "&q=latin%20").size(),
            2u);  // case-insensitive
  EXPECT_EQ(idsFor("taxon_id=" + std::to_string(genus) + "&q=nothing-like-it").size(), 0u);

  auto r = s.call(kTeacher, "GET", "/species?taxon_id=" + std::to_string(species));
  auto item = bodyOf(r)["items"][0];
  EXPECT_EQ(item["taxon_id"], species);
  // Both labs' specimens are counted although a teacher is asking.
  EXPECT_EQ(item["specimen_count"], 2);

  auto bad = s.call(kTeacher, "GET", "/species?taxon_id=abc");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(errorOf(bad), "请求参数不正确");

  auto taxa = s.call(kTeacher, "GET", "/taxa");
  ASSERT_EQ(taxa.status, 200);
  // The list also holds taxa of other tests, so the new root is searched for by id. The flag makes
  // the test fail if it never turns up, when the checks inside the loop would not run at all.
  bool rootSeen = false;
  for (const auto& t : itemsOf(taxa)) {
    if (t["id"] == chain[0]) {
      rootSeen = true;
      EXPECT_TRUE(t["parent_id"].is_null());
      EXPECT_EQ(t["rank"], "kingdom");
    }
  }
  EXPECT_TRUE(rootSeen);
}

}  // namespace
}  // namespace invtest
