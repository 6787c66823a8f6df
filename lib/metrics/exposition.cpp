#include "lib/metrics/exposition.h"

#include <charconv>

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

// Seconds from nanoseconds: the whole seconds, then the fraction without its trailing zeros.
void appendSeconds(std::string& out, std::chrono::nanoseconds value) {
  std::int64_t ns = value.count();
  if (ns < 0) out.push_back('-');
  const std::uint64_t magnitude =
      ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  appendNumber(out, magnitude / 1'000'000'000);
  std::uint64_t fraction = magnitude % 1'000'000'000;
  if (fraction == 0) return;
  int digits = 9;
  while (fraction % 10 == 0) {
    fraction /= 10;
    --digits;
  }
  char buf[9];
  for (int i = digits - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  out.push_back('.');
  out.append(buf, static_cast<std::size_t>(digits));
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

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels,
                        std::chrono::nanoseconds value) {
  startSample(name, labels);
  appendSeconds(out_, value);
  out_.push_back('\n');
}

void Exposition::Histogram(std::string_view name, std::string_view help,
                           std::span<const std::chrono::nanoseconds> bounds,
                           std::span<const std::uint64_t> counts, std::chrono::nanoseconds sum) {
  Family(name, Type::kHistogram, help);
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t below = 0;
  for (std::size_t i = 0; i < bounds.size() && i < counts.size(); ++i) {
    below += counts[i];
    std::string le;
    appendSeconds(le, bounds[i]);
    Sample(bucket, {{"le", le}}, below);
  }
  for (std::size_t i = bounds.size(); i < counts.size(); ++i)
    below += counts[i];
  Sample(bucket, {{"le", "+Inf"}}, below);
  Sample(std::string(name) + "_sum", sum);
  Sample(std::string(name) + "_count", below);
}

}  // namespace lib::metrics
