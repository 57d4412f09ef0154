#include "search/search.h"

namespace qv {

struct SearchScratch::Impl {};
SearchScratch::SearchScratch() : impl(std::make_unique<Impl>()) {}
SearchScratch::~SearchScratch() = default;

bool maze_search(const SearchInput&, SearchScratch&, std::vector<Cell>&) {
    throw NotImplemented("box_maze is not implemented yet");
}

}  // namespace qv
