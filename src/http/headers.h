// Header fields of requests and answers: names compared without regard to
// ASCII case, each name holding one or more values in the order they came.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkora::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or "" when it has none.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Replaces every value of `name` with `value`.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value of `name` after those it has.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  bool Empty() const { return fields_.empty(); }
  // Every field in order; a name with several values appears once per value.
  const std::vector<Field>& Fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// Whether two header names (or other ASCII tokens) are equal without regard to case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace velkora::http
