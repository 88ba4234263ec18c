// The taxonomy catalog merge on databases that users have already changed.
#include <iostream>

#include "store/store_test_util.h"
#include "support/services.h"

namespace {

using storetest::fixedPasswords;
using storetest::mustExec;
using storetest::openStore;
using storetest::plainPool;
using storetest::Row;
using storetest::rowsOf;
using storetest::scalar;

TEST(Catalog, RenamedTaxonKeepsItsNameAndTheCatalogNameComesBackWithItsChildren) {
  testsupport::TestDatabase db("store");
  auto pool = openStore(db.url(), fixedPasswords());
  ASSERT_NE(pool, nullptr);
  // A family with two genera of one species each (from the first catalog).
  auto renamed = pool->queryRow(
      "UPDATE taxon SET name_latin = 'Cyprinidae s.l.', name_zh = '鲤科（广义）' "
      "WHERE rank = 'family' AND name_latin = 'Cyprinidae' RETURNING id, parent_id");
  ASSERT_TRUE(renamed) << renamed.error().message;
  auto oldID = renamed->text(0, 0);
  auto parentID = renamed->text(0, 1);
  auto speciesTaxon =
      scalar(*pool, "SELECT taxon_id FROM species WHERE name_latin = $1", "Carassius auratus");

  pool.reset();
  pool = openStore(db.url(), fixedPasswords());
  ASSERT_NE(pool, nullptr);

  // The user's row keeps its name and its subtree.
  EXPECT_EQ(
      rowsOf(*pool, 3, "SELECT name_latin, name_zh, parent_id FROM taxon WHERE id = $1", oldID),
      (std::vector<Row>{{"Cyprinidae s.l.", "鲤科（广义）", parentID}}));
  EXPECT_EQ(
      rowsOf(*pool, 1, "SELECT name_latin FROM taxon WHERE parent_id = $1 ORDER BY id", oldID),
      (std::vector<Row>{{"Carassius"}, {"Cyprinus"}}));

  // The catalog's name is a new row under the same parent, with the catalog's subtree.
  auto newRows = rowsOf(*pool, 2,
                        "SELECT id, name_zh FROM taxon WHERE rank = 'family' "
                        "AND name_latin = 'Cyprinidae' AND parent_id = $1",
                        parentID);
  ASSERT_EQ(newRows.size(), 1u) << newRows[0][0];
  auto newID = newRows[0][0];
  EXPECT_NE(newID, oldID);
  EXPECT_EQ(newRows[0][1], "鲤科");
  EXPECT_EQ(rowsOf(*pool, 5,
                   "SELECT g.rank, g.name_latin, g.name_zh, s.rank, s.name_latin FROM taxon g "
                   "JOIN taxon s ON s.parent_id = g.id WHERE g.parent_id = $1 ORDER BY g.id",
                   newID),
            (std::vector<Row>{{"genus", "Carassius", "鲫属", "species", "Carassius auratus"},
                              {"genus", "Cyprinus", "鲤属", "species", "Cyprinus carpio"}}));
  EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM taxon"),
            "340");  // 335 + family, 2 genera, 2 species

  // The species rows exist already and have a taxon: they are neither added nor moved.
  EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM species"), "74");
  EXPECT_EQ(
      scalar(*pool, "SELECT taxon_id FROM species WHERE name_latin = $1", "Carassius auratus"),
      speciesTaxon);

  // A further start finds the new rows.
  pool.reset();
  pool = openStore(db.url(), fixedPasswords());
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM taxon"), "340");
}

TEST(Catalog, SpeciesCreatedBeforeTheFirstStartIsKeptAndLinkedOnlyWhenItHasNoTaxon) {
  struct Case {
    const char* name;
    bool ownTaxon;  // the user's species already points at a taxon of the user's
  };
  const Case cases[] = {{"without taxon", false}, {"with its own taxon", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestDatabase db("store");
    {
      auto pool = plainPool(db.url());
      ASSERT_NE(pool, nullptr);
      auto migrated = store::migrate(*pool);
      ASSERT_TRUE(migrated) << migrated.error();
      db::Param taxon;
      if (c.ownTaxon) {
        auto t = pool->queryRow(
            "INSERT INTO taxon (parent_id, rank, name_latin, name_zh) "
            "VALUES (NULL, 'species', 'Zea mays', '自建玉米') RETURNING id");
        ASSERT_TRUE(t) << t.error().message;
        taxon = t->text(0, 0);
      }
      mustExec(*pool,
               "INSERT INTO species (taxon_id, name_latin, name_zh, morphology, distribution) "
               "VALUES ($1, 'Zea mays', '我的玉米', '我的形态', '我的分布')",
               taxon);
    }
    auto pool = openStore(db.url(), fixedPasswords());
    ASSERT_NE(pool, nullptr);

    auto rows = rowsOf(*pool, 5,
                       "SELECT s.name_zh, s.morphology, s.distribution, t.name_zh, "
                       "coalesce(p.name_latin, '-') FROM species s "
                       "LEFT JOIN taxon t ON t.id = s.taxon_id "
                       "LEFT JOIN taxon p ON p.id = t.parent_id WHERE s.name_latin = 'Zea mays'");
    // The user's texts stay; the taxon is the catalog's (under the genus Zea) or the user's.
    const Row want{"我的玉米", "我的形态", "我的分布", c.ownTaxon ? "自建玉米" : "玉米",
                   c.ownTaxon ? "-" : "Zea"};
    EXPECT_EQ(rows, std::vector<Row>{want});
    EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM species"), "74");
    EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM taxon"), c.ownTaxon ? "336" : "335");
    // The catalog's own Zea mays taxon is there in both cases.
    EXPECT_EQ(scalar(*pool,
                     "SELECT count(*) FROM taxon t JOIN taxon g ON g.id = t.parent_id "
                     "WHERE t.rank = 'species' AND t.name_latin = 'Zea mays' "
                     "AND g.name_latin = 'Zea'"),
              "1");
  }
}

TEST(Catalog, LaterPassSendsAFewStatementsAndAddsNothing) {
  testsupport::TestDatabase db("store");
  auto pool = openStore(db.url(), fixedPasswords());
  ASSERT_NE(pool, nullptr);
  auto before = storetest::tableCounts(*pool);
  auto sent = pool->statements();
  auto r = store::ensureCatalog(*pool);
  ASSERT_TRUE(r) << r.error();
  auto statements = pool->statements() - sent;
  std::cout << "statements of a catalog pass on a merged database: " << statements << "\n";
  EXPECT_LE(statements, 10u);
  EXPECT_EQ(storetest::tableCounts(*pool), before);
}

TEST(Catalog, FailedPassLeavesNothingAndDeletedRowsComeBackAtTheNextStart) {
  testsupport::TestDatabase db("store");
  auto pool = openStore(db.url(), fixedPasswords());
  ASSERT_NE(pool, nullptr);
  // Remove a genus with its species, and make every species insert fail.
  mustExec(*pool, "DELETE FROM species WHERE name_latin = 'Escherichia coli'");
  mustExec(*pool, "DELETE FROM taxon WHERE rank = 'species' AND name_latin = 'Escherichia coli'");
  mustExec(*pool, "DELETE FROM taxon WHERE rank = 'genus' AND name_latin = 'Escherichia'");
  mustExec(*pool,
           "CREATE FUNCTION refuse_species() RETURNS trigger LANGUAGE plpgsql AS "
           "$$ BEGIN RAISE EXCEPTION 'species refused'; END $$");
  mustExec(*pool,
           "CREATE TRIGGER refuse BEFORE INSERT ON species FOR EACH ROW "
           "EXECUTE FUNCTION refuse_species()");
  const char* kGenus =
      "SELECT count(*) FROM taxon WHERE rank = 'genus' AND name_latin = 'Escherichia'";

  auto failed = store::Open(db.url(), fixedPasswords());
  ASSERT_FALSE(failed) << "the catalog pass should have failed";
  EXPECT_NE(failed.error().find("species refused"), std::string::npos) << failed.error();
  // The genus and species taxa were inserted in the same pass, before the species: gone too.
  EXPECT_EQ(scalar(*pool, kGenus), "0");
  EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM taxon"), "333");

  mustExec(*pool, "DROP TRIGGER refuse ON species");
  auto reopened = openStore(db.url(), fixedPasswords());
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(scalar(*pool, kGenus), "1");
  EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM taxon"), "335");
  EXPECT_EQ(rowsOf(*pool, 3,
                   "SELECT s.name_zh, t.name_latin, t.rank FROM species s "
                   "JOIN taxon t ON t.id = s.taxon_id WHERE s.name_latin = 'Escherichia coli'"),
            (std::vector<Row>{{"大肠杆菌", "Escherichia coli", "species"}}));
}

}  // namespace
