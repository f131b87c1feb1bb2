#pragma once
// The static view of the served root under "/files".
//
// Choices where only the reading of files is fixed:
// - GET and HEAD only; no byte ranges, no conditional requests, no pre-compressed variants.
// - A directory is served as its "index.html". Asked for without its trailing slash ("/files/a"
//   for the folder a), it is redirected (307) to the same path with the slash, so relative
//   links in that page resolve inside the folder; "/files" itself serves the root's page.
// - A path whose symbolic links lead out of the served root is an empty 404, as is anything
//   that is not a regular file (a FIFO would block the reader for good).
// - Files are opened on the blocking pool and streamed from disk in bounded pieces: a download
//   costs the same memory whatever the file's size.
// - Every answer carries "content-security-policy: sandbox allow-scripts" and
//   "x-content-type-options: nosniff": an HTML or SVG file of the tree never runs as the API's
//   own origin.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/routes.hpp"
#include "http/server.hpp"

namespace tolvar::static_files {

// Where the view is mounted: "/files", "/files/" and every path below.
inline constexpr std::string_view mount = "/files";

// The content type of a file by its extension (letter case ignored);
// "application/octet-stream" for an unknown one.
[[nodiscard]] std::string_view content_type(std::string_view file_name);

// Answers a GET or HEAD of a mounted path from the files under the state's root (absolute);
// any other method gets 405 with "allow: GET,HEAD".
[[nodiscard]] boost::asio::awaitable<http::Response> serve(api::Call& call);

}  // namespace tolvar::static_files
