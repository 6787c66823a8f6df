#include "lib/http/router/path_clean.h"

namespace lib::http {

bool IsCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t start = 1;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    // An empty segment is only allowed last, where it stands for the trailing "/".
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string_view CleanPath(std::string_view path, std::string& scratch) {
  if (IsCleanPath(path)) return path;

  scratch.clear();
  scratch.push_back('/');
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(i, end - i);
    i = end;
    if (segment == ".") continue;
    if (segment == "..") {
      // Drop the last segment written; at the root there is nothing to drop.
      while (scratch.size() > 1 && scratch.back() != '/')
        scratch.pop_back();
      if (scratch.size() > 1) scratch.pop_back();
      continue;
    }
    if (scratch.size() > 1) scratch.push_back('/');
    scratch.append(segment);
  }
  // A trailing "/" names a directory-like resource; keep it, except on the bare root.
  if (!path.empty() && path.back() == '/' && scratch.size() > 1) scratch.push_back('/');
  return scratch;
}

}  // namespace lib::http
