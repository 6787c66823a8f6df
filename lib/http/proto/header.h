// The header map of a reply: canonical field name to an ordered list of values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lib::http {

class Header {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Replaces every value of name (canonical form) with the single value.
  void Set(std::string_view name, std::string_view value);
  // Appends a value to name (canonical form).
  void Add(std::string_view name, std::string_view value);
  // Removes every value of name.
  void Remove(std::string_view name);
  // The first value of name, or an empty view.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Empties the map; the storage of its fields is kept for reuse.
  void Clear() { size_ = 0; }
  // Makes this map an exact copy of other, reusing storage.
  void CopyFrom(const Header& other);

  std::size_t size() const { return size_; }
  const Field& operator[](std::size_t i) const { return fields_[i]; }

 private:
  // fields_[0, size_) are live; the rest keep their capacity for the next request.
  std::vector<Field> fields_;
  std::size_t size_ = 0;
};

}  // namespace lib::http
