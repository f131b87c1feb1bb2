// Prints what a search finds, one path per line, the way `rg --files` and `rg -l PATTERN` do:
//   skelda_search files ROOT
//   skelda_search search ROOT PATTERN
// Paths are relative to ROOT; a content search lists each matching file once.

#include "skelda/search.hpp"
#include "skelda/walk.hpp"

#include <cstdio>
#include <string>
#include <unordered_set>

namespace {

int usage() {
  std::fputs("usage: skelda_search files ROOT | skelda_search search ROOT PATTERN\n", stderr);
  return 2;
}

void put(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string mode = argv[1];
  std::string root = argv[2];
  if (mode == "files") {
    skelda::walk::FindOptions o;
    o.walk.root = root;
    auto it = skelda::walk::find_iter(o);
    if (!it) {
      std::fprintf(stderr, "%s\n", it.error().msg.c_str());
      return 1;
    }
    while (auto item = it->next()) {
      if (!*item) {
        std::fprintf(stderr, "%s\n", item->error().msg.c_str());
        return 1;
      }
      put(**item);
    }
    return 0;
  }
  if (mode == "search" && argc == 4) {
    skelda::search::RgOptions o;
    o.walk.root = root;
    o.pattern = argv[3];
    auto it = skelda::search::rg_iter(o);
    if (!it) {
      std::fprintf(stderr, "%s\n", it.error().msg.c_str());
      return 1;
    }
    std::unordered_set<std::string> seen;
    while (auto item = it->next()) {
      if (!*item) {
        std::fprintf(stderr, "%s\n", item->error().msg.c_str());
        return 1;
      }
      if (seen.insert((*item)->path).second) put((*item)->path);
    }
    return 0;
  }
  return usage();
}
