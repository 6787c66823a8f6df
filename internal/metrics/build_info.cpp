#include "internal/metrics/build_info.h"

#include "service_build_info.h"

namespace metrics {

BuildInfo ThisBuild() {
  return {SERVICE_BUILD_VERSION, SERVICE_BUILD_COMMIT};
}

}  // namespace metrics
