// Built only by the test that proves the rule of the pure libraries: with their include path,
// this include must stop the build.
#include <asio/io_context.hpp>
