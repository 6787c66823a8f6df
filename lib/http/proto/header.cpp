/*
 * Finds fields by scanning the live ones in order and comparing names byte for byte, so callers
 * must use the stored spelling.
 */
#include "lib/http/proto/header.h"

namespace lib::http {

void Header::Set(std::string_view name, std::string_view value) {
  Remove(name);
  Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  if (size_ == fields_.size()) fields_.emplace_back();
  Field& f = fields_[size_++];
  f.name.assign(name);
  f.value.assign(value);
}

void Header::Remove(std::string_view name) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    if (fields_[i].name == name) continue;
    // Swapping keeps a removed field's strings as spares behind the live ones: removing A from A,
    // B, A leaves B first and size_ 1.
    if (out != i) std::swap(fields_[out], fields_[i]);
    ++out;
  }
  size_ = out;
}

std::string_view Header::Get(std::string_view name) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (fields_[i].name == name) return fields_[i].value;
  }
  // A field stored with an empty value looks the same; Has tells them apart.
  return {};
}

bool Header::Has(std::string_view name) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (fields_[i].name == name) return true;
  }
  return false;
}

void Header::CopyFrom(const Header& other) {
  // Never resized downward, which would free the spare fields' strings.
  if (fields_.size() < other.size_) fields_.resize(other.size_);
  for (std::size_t i = 0; i < other.size_; ++i) {
    fields_[i].name.assign(other.fields_[i].name);
    fields_[i].value.assign(other.fields_[i].value);
  }
  size_ = other.size_;
}

}  // namespace lib::http
