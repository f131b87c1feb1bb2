#include "files/io.hpp"

#include <sys/stat.h>

#include <platform/file.hpp>

namespace ordane::files::io {

FileResult<std::string> read_all(const std::string& path) {
  auto bytes = platform::read_file(path);
  if (bytes) return std::move(*bytes);
  const platform::FileError& e = bytes.error();
  switch (e.kind) {
    case platform::FileError::Kind::os:
      return FileError::from_errno(e.os.value());
    case platform::FileError::Kind::not_regular:
      return FileError::io(std::make_error_code(std::errc::invalid_argument), e.message());
    case platform::FileError::Kind::too_large:
      break;
  }
  return FileError::io(std::make_error_code(std::errc::file_too_large), e.message());
}

FileResult<void> write_all(const std::string& path, std::string_view bytes) {
  if (auto written = platform::replace_file(path, bytes); !written) {
    return FileError::from_errno(written.error().value());
  }
  return {};
}

std::string parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return path.size() == 1 ? "." : "/";
  return std::string(path.substr(0, slash));
}

bool has_metadata(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Identity identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return Identity{
        static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), {}};
  }
  const std::string parent = parent_of(path);
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (::stat(parent.c_str(), &st) == 0) {
    return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    std::move(name)};
  }
  return Identity{0, 0, path};
}

}  // namespace ordane::files::io
