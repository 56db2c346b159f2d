#include "s3names.hpp"

namespace kt::s3 {

std::string folder_name(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string object_key(const std::string& folder, const std::string& file) {
  return "kt/" + folder_name(folder) + "/" + file;
}

}  // namespace kt::s3
