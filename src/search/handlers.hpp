#pragma once
// The handler of GET /api/search, declared for its route (search/routes.cpp).
#include <boost/asio/awaitable.hpp>

#include "api/routes.hpp"
#include "search/search.hpp"

namespace tolvar::search {

// Reads the directory, then takes the ancestor walk (with `up`) or a name, content or notebook
// search on the blocking pool.
[[nodiscard]] boost::asio::awaitable<http::Response> search(api::Call& call, api::Qry<SearchQ> q);

}  // namespace tolvar::search
