#pragma once
// The terminal registry. For now it holds no terminal: shutdown already calls it in its order.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tolvar::term {

class Terminals {
 public:
  // `shell`: the command line of a new terminal's shell.
  Terminals(std::vector<std::string> shell, std::filesystem::path root);

  // The names of all sessions, copied under the registry's lock.
  [[nodiscard]] std::vector<std::string> names() const;
  // Terminates the session `name`; false when there is none.
  boost::asio::awaitable<bool> remove(std::string name);

 private:
  std::vector<std::string> shell_;
  std::filesystem::path root_;
};

}  // namespace tolvar::term
