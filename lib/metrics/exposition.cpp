#include "lib/metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace lib::metrics {
namespace {

std::string_view typeText(Type type) {
  switch (type) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// Help texts escape the backslash and the line feed; label values also the quotation mark.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

void appendNumber(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// The shortest text that reads back as the same value; fixed (0.00025, not 2.5e-04) where
// plain says scientific: bucket bounds are read by people too.
void appendNumber(std::string& out, double value, bool fixed = false) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[400];
  const auto r = fixed ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                       : std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

}  // namespace

void Exposition::Family(std::string_view name, Type type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_.push_back(' ');
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_.push_back(' ');
  out_ += typeText(type);
  out_.push_back('\n');
}

void Exposition::startSample(std::string_view name, std::initializer_list<Label> labels) {
  out_ += name;
  if (labels.size() != 0) {
    char sep = '{';
    for (const Label& l : labels) {
      out_.push_back(sep);
      out_ += l.name;
      out_ += "=\"";
      appendEscaped(out_, l.value, true);
      out_.push_back('"');
      sep = ',';
    }
    out_.push_back('}');
  }
  out_.push_back(' ');
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels,
                        std::uint64_t value) {
  startSample(name, labels);
  appendNumber(out_, value);
  out_.push_back('\n');
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  startSample(name, labels);
  appendNumber(out_, value);
  out_.push_back('\n');
}

void Exposition::Histogram(std::string_view name, std::string_view help,
                           std::span<const double> bounds, std::span<const std::uint64_t> counts,
                           double sum) {
  Family(name, Type::kHistogram, help);
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t below = 0;
  for (std::size_t i = 0; i < bounds.size() && i < counts.size(); ++i) {
    below += counts[i];
    std::string le;
    appendNumber(le, bounds[i], true);
    Sample(bucket, {{"le", le}}, below);
  }
  for (std::size_t i = bounds.size(); i < counts.size(); ++i)
    below += counts[i];
  Sample(bucket, {{"le", "+Inf"}}, below);
  Sample(std::string(name) + "_sum", sum);
  Sample(std::string(name) + "_count", below);
}

}  // namespace lib::metrics
