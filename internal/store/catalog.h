#pragma once

#include <string>
#include <vector>

namespace store {

// One node of a built-in taxonomy tree. Only species nodes carry the two
// descriptive texts; every other node leaves them empty.
struct CatalogNode {
  std::string rank;
  std::string latin;
  std::string zh;
  std::string morph;
  std::string dist;
  std::vector<CatalogNode> children;
};

// The two built-in trees; pure functions, no I/O.
std::vector<CatalogNode> teachingCatalog();
std::vector<CatalogNode> schoolCatalog();

}  // namespace store
