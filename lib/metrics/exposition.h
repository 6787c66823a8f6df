// Figures written in the text exposition format (version 0.0.4) that monitoring systems scrape:
// per family a HELP and a TYPE line, then one line per sample, "name{label="value"} value".
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace lib::metrics {

// The Content-Type of a scrape in this format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

struct Label {
  std::string_view name;
  std::string_view value;  // any text: escaped as the format asks
};

enum class Type : std::uint8_t { kCounter, kGauge, kHistogram };

// Appends to a text it owns. Names are the caller's, and must already be valid metric and label
// names; label values and help texts may hold anything.
class Exposition {
 public:
  // Starts a family: its HELP and TYPE lines. The samples that follow belong to it.
  void Family(std::string_view name, Type type, std::string_view help);
  void Sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  // A duration, or a time since the Unix epoch, written in seconds with the decimals it needs
  // (1.5, 0.00025): exact, and with no floating-point formatting in the program.
  void Sample(std::string_view name, std::initializer_list<Label> labels,
              std::chrono::nanoseconds value);
  void Sample(std::string_view name, std::uint64_t value) { Sample(name, {}, value); }
  void Sample(std::string_view name, std::chrono::nanoseconds value) { Sample(name, {}, value); }

  // A whole histogram family of times, in seconds: counts[i] observations fell in bucket i
  // alone (bounds[i] is its inclusive upper bound; the last count, one more than the bounds, is
  // of those above them all); sum is of every observation.
  void Histogram(std::string_view name, std::string_view help,
                 std::span<const std::chrono::nanoseconds> bounds,
                 std::span<const std::uint64_t> counts, std::chrono::nanoseconds sum);

  const std::string& text() const { return out_; }

 private:
  void startSample(std::string_view name, std::initializer_list<Label> labels);

  std::string out_;
};

}  // namespace lib::metrics
