// The build this program is: the project's version and the commit it was built from.
#pragma once

#include <string_view>

namespace metrics {

struct BuildInfo {
  std::string_view version;
  std::string_view commit;
};

BuildInfo ThisBuild();

}  // namespace metrics
