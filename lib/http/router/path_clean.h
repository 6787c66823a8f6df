// Lexical cleaning of request paths: the canonical form the router redirects to.
#pragma once

#include <string>
#include <string_view>

namespace lib::http {

// Reports whether CleanPath would return path unchanged: it begins with "/", has no empty
// segment except a final one (a trailing "/"), and no "." or ".." segment.
bool IsCleanPath(std::string_view path);

// Returns the clean form of an encoded path: "" becomes "/", a missing leading "/" is added,
// runs of "/" become one, "." and ".." segments are resolved (never above the root), and a
// trailing "/" is kept unless the result is "/". Escapes are plain text here: "%2e" is not a
// dot and "%2F" not a slash. Returns path itself, without copying, when it is already clean;
// otherwise builds the result in scratch, which the caller must leave alone while it uses
// the returned view.
std::string_view CleanPath(std::string_view path, std::string& scratch);

}  // namespace lib::http
