// Built only by the tests that prove the rule of the pure libraries and of the server's POSIX
// build: with their include path, this include must stop the build.
#include <asio/io_context.hpp>
