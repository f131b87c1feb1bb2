#pragma once
// What a gateway leaves in the temporary folder, and how a later one tells when it may remove it.
//
// Each gateway draws a tag (32 hexadecimal digits) when it starts and holds, for as long as it
// runs, an flock on its own "tolvar-gateway-TAG.lock" there. Its connection files
// ("tolvar-kernel-TAG-KEY.json") and terminal start-up folders ("tolvar-rc-TAG-KEY") carry the
// tag. They are stale only when that lock can be taken: their gateway no longer runs, whatever
// PID namespace or container it ran in (process ids and start times tell gateways apart in one
// namespace only). A file whose tag has no lock file beside it cannot be proven stale and stays.
#include <cstddef>
#include <filesystem>
#include <string>

#include <boost/system/result.hpp>

namespace tolvar::proc {

// This gateway's tag.
[[nodiscard]] const std::string& gateway_tag();

// A new name for a connection file, "tolvar-kernel-TAG-KEY.json", and for a start-up folder,
// "tolvar-rc-TAG-KEY", with a fresh key.
[[nodiscard]] std::string new_conn_file_name();
[[nodiscard]] std::string new_rc_dir_name();

// Takes this gateway's lock in `dir` (created 0600), held until the process ends: from then on
// no other gateway removes this one's files. Call it before the first such file is written.
// Fails with the system's error text. Blocking.
[[nodiscard]] boost::system::result<void, std::string> hold_gateway_lock(
    const std::filesystem::path& dir);

// At a clean end: removes the lock file when no file of this gateway is left beside it (else
// the next start removes them all).
void drop_gateway_lock();

// Removes from `dir` the connection files and start-up folders of gateways that provably no
// longer run, and their lock files; answers how many files and folders went. Blocking.
std::size_t remove_stale_files(const std::filesystem::path& dir);

}  // namespace tolvar::proc
