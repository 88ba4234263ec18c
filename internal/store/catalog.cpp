#include "store/catalog.h"

#include <map>
#include <optional>
#include <tuple>

#include "store/store.h"

namespace store {
namespace {

// A catalog node in depth-first order (a node before its children, children in order).
struct FlatNode {
  const CatalogNode* node;
  int parent;  // index into the flat list, -1 for a root
};

void flatten(const CatalogNode& n, int parent, std::vector<FlatNode>& out) {
  int self = static_cast<int>(out.size());
  out.push_back({&n, parent});
  for (const auto& child : n.children) flatten(child, self, out);
}

// (parent id or none, rank, Latin name): the identity of a taxon row.
using TaxonKey = std::tuple<std::optional<std::int64_t>, std::string, std::string>;

std::unexpected<std::string> failed(const db::Error& e) {
  return std::unexpected("catalog: " + e.message);
}

}  // namespace

// Merges both catalogs into taxon and species: missing nodes and species are added, existing
// rows are left as they are, and an existing species gets the catalog taxon only when it has
// none. The result is that of looking up and inserting node by node in depth-first order, but
// it takes a fixed handful of statements: the taxa and species that already exist are read in
// one go each, new taxon ids are drawn from the sequence in walk order so parents and children
// can be inserted together, and species are inserted and linked in one statement each.
std::expected<void, std::string> ensureCatalog(db::Pool& pool) {
  std::vector<CatalogNode> roots = teachingCatalog();
  for (auto& r : schoolCatalog()) roots.push_back(std::move(r));
  std::vector<FlatNode> flat;
  for (const auto& r : roots) flatten(r, -1, flat);

  std::vector<std::string> names;
  for (const auto& f : flat) names.push_back(f.node->latin);

  auto tx = pool.begin();
  if (!tx) return failed(tx.error());

  auto existing = tx->query(
      "SELECT id, parent_id, rank, name_latin FROM taxon WHERE name_latin = ANY($1::text[])",
      db::arrayLiteral(names));
  if (!existing) return failed(existing.error());
  std::map<TaxonKey, std::int64_t> known;
  for (int i = 0; i < existing->size(); ++i) {
    known.emplace(TaxonKey{existing->optInt64(i, 1), existing->text(i, 2), existing->text(i, 3)},
                  existing->int64(i, 0));
  }

  // Resolve every node; a node to be created gets a placeholder -(k+1) until ids are drawn.
  std::vector<std::int64_t> ids(flat.size());
  std::vector<std::size_t> created;  // flat indexes, in walk order
  auto realID = [&](std::int64_t id, const std::vector<std::int64_t>& drawn) {
    return id < 0 ? drawn[static_cast<std::size_t>(-id - 1)] : id;
  };
  for (std::size_t i = 0; i < flat.size(); ++i) {
    const auto& n = *flat[i].node;
    std::optional<std::int64_t> parent;
    if (flat[i].parent >= 0) parent = ids[static_cast<std::size_t>(flat[i].parent)];
    TaxonKey key{parent, n.rank, n.latin};
    if (auto it = known.find(key); it != known.end()) {
      ids[i] = it->second;
      continue;
    }
    ids[i] = -static_cast<std::int64_t>(created.size()) - 1;
    created.push_back(i);
    known.emplace(std::move(key), ids[i]);
  }

  std::vector<std::int64_t> drawn;
  if (!created.empty()) {
    auto seq = tx->query(
        "SELECT nextval(pg_get_serial_sequence('taxon', 'id')) AS id "
        "FROM generate_series(1, $1) ORDER BY id",
        static_cast<std::int64_t>(created.size()));
    if (!seq) return failed(seq.error());
    for (int i = 0; i < seq->size(); ++i) drawn.push_back(seq->int64(i, 0));

    std::vector<std::int64_t> newIDs;
    std::vector<std::optional<std::int64_t>> parents;
    std::vector<std::string> ranks, latins, zhs;
    for (auto i : created) {
      const auto& n = *flat[i].node;
      newIDs.push_back(realID(ids[i], drawn));
      if (flat[i].parent >= 0) {
        parents.push_back(realID(ids[static_cast<std::size_t>(flat[i].parent)], drawn));
      } else {
        parents.push_back(std::nullopt);
      }
      ranks.push_back(n.rank);
      latins.push_back(n.latin);
      zhs.push_back(n.zh);
    }
    auto ins = tx->exec(
        "INSERT INTO taxon (id, parent_id, rank, name_latin, name_zh) "
        "SELECT * FROM unnest($1::bigint[], $2::bigint[], $3::text[], $4::text[], $5::text[])",
        db::arrayLiteral(newIDs), db::arrayLiteral(parents), db::arrayLiteral(ranks),
        db::arrayLiteral(latins), db::arrayLiteral(zhs));
    if (!ins) return failed(ins.error());
  }

  std::vector<std::string> speciesNames;
  for (const auto& f : flat) {
    if (f.node->rank == "species") speciesNames.push_back(f.node->latin);
  }
  auto species = tx->query(
      "SELECT DISTINCT ON (name_latin) id, name_latin, taxon_id FROM species "
      "WHERE name_latin = ANY($1::text[]) ORDER BY name_latin, id",
      db::arrayLiteral(speciesNames));
  if (!species) return failed(species.error());
  struct Found {
    std::int64_t id;
    bool hasTaxon;
  };
  std::map<std::string, Found, std::less<>> found;
  for (int i = 0; i < species->size(); ++i) {
    found.emplace(species->text(i, 1), Found{species->int64(i, 0), !species->isNull(i, 2)});
  }

  std::vector<std::int64_t> linkIDs, linkTaxa, newTaxa;
  std::vector<std::string> newLatin, newZh, newMorph, newDist;
  for (std::size_t i = 0; i < flat.size(); ++i) {
    const auto& n = *flat[i].node;
    if (n.rank != "species") continue;
    auto taxonID = realID(ids[i], drawn);
    auto it = found.find(n.latin);
    if (it == found.end()) {
      newTaxa.push_back(taxonID);
      newLatin.push_back(n.latin);
      newZh.push_back(n.zh);
      newMorph.push_back(n.morph);
      newDist.push_back(n.dist);
      found.emplace(n.latin, Found{0, true});
    } else if (!it->second.hasTaxon) {
      linkIDs.push_back(it->second.id);
      linkTaxa.push_back(taxonID);
      it->second.hasTaxon = true;
    }
  }
  if (!newTaxa.empty()) {
    auto ins = tx->exec(
        "INSERT INTO species (taxon_id, name_latin, name_zh, morphology, distribution) "
        "SELECT t, l, z, m, d FROM unnest($1::bigint[], $2::text[], $3::text[], $4::text[], "
        "$5::text[]) WITH ORDINALITY AS u(t, l, z, m, d, ord) ORDER BY ord",
        db::arrayLiteral(newTaxa), db::arrayLiteral(newLatin), db::arrayLiteral(newZh),
        db::arrayLiteral(newMorph), db::arrayLiteral(newDist));
    if (!ins) return failed(ins.error());
  }
  if (!linkIDs.empty()) {
    auto upd = tx->exec(
        "UPDATE species s SET taxon_id = u.taxon_id "
        "FROM unnest($1::bigint[], $2::bigint[]) AS u(id, taxon_id) "
        "WHERE s.id = u.id AND s.taxon_id IS NULL",
        db::arrayLiteral(linkIDs), db::arrayLiteral(linkTaxa));
    if (!upd) return failed(upd.error());
  }
  if (auto c = tx->commit(); !c) return failed(c.error());
  return {};
}

}  // namespace store
