// The path of a request target as the router sees it: split from the query, in one
// percent-encoded form, and compared segment by segment after decoding.
#pragma once

#include <string>
#include <string_view>

namespace lib::http {

// The parts of a request target that routing uses; both are views into the target.
struct TargetParts {
  // The path as received: the part before the first "?", or for an absolute-form target
  // ("scheme://authority/path") the part after the authority. Empty when there is none,
  // and for every target that is neither origin-form nor absolute-form (see SplitTarget).
  std::string_view path;
  // What follows the first "?", unchanged; empty for no "?" and for a bare "?".
  std::string_view rawQuery;
};

// Splits a request target (not "*", which the caller answers itself) into path and query.
// A target that does not begin with "/" and has no "scheme://" prefix, such as CONNECT's
// "host:443" or an opaque "foo:bar", names no path: its path is empty. The router then
// looks CONNECT up on the empty path (405, the allowed methods coming from "/"), and
// redirects any other method to "/", as for an absolute-form target without a path.
TargetParts SplitTarget(std::string_view target);

// Reports whether path may be used as received: every byte is a letter, a digit, one of
// - . _ ~ ! $ & ' ( ) * + , ; = : [ ] / @, or part of a "%" escape with two hex digits.
bool IsValidEncodedPath(std::string_view path);

// Returns the encoded form of a received path: path itself, without copying, when
// IsValidEncodedPath holds; otherwise the path decoded and encoded afresh in scratch
// (letters, digits and @ - . _ ~ $ & + , / : ; = kept, every other byte %XX in upper case).
// A "%" that does not begin a valid escape stands for itself and becomes "%25". The caller
// must leave scratch alone while it uses the returned view.
std::string_view EncodedPath(std::string_view path, std::string& scratch);

// Reports whether the encoded path segment decodes to exactly decoded. "+" stays "+"; a
// segment holding a "%" that does not begin a valid escape is compared undecoded.
bool SegmentEquals(std::string_view segment, std::string_view decoded);

// Returns the decoded form of a path segment, or the segment unchanged when one of its
// escapes cannot be decoded; the form SegmentEquals compares against.
std::string DecodeSegment(std::string_view segment);

}  // namespace lib::http
