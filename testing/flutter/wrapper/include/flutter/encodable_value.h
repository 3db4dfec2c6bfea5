#pragma once
// The values that travel over channels with the standard codec.

#include <algorithm>
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <type_traits>
#include <string>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

namespace flutter {

class EncodableValue;

namespace internal {
bool EncodableValueLess(const EncodableValue& lhs, const EncodableValue& rhs);
}  // namespace internal

}  // namespace flutter

// Map keys are ordered through this rather than through `<`: in C++20, GCC's
// check whether a variant that holds vectors and maps of itself is three-way
// comparable recurses into itself and stops the build wherever `a < b` is
// written on two values. Equality and std::less work with every compiler.
template <>
struct std::less<flutter::EncodableValue> {
  bool operator()(const flutter::EncodableValue& lhs, const flutter::EncodableValue& rhs) const {
    return flutter::internal::EncodableValueLess(lhs, rhs);
  }
};

namespace flutter {

using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue>;

// A value of a type the standard codec does not know; an extended serializer
// writes it. Two custom values compare equal only when they are the same object.
class CustomEncodableValue {
 public:
  explicit CustomEncodableValue(const std::any& value) : value_(value) {}
  ~CustomEncodableValue() = default;

  operator std::any&() { return value_; }
  operator const std::any&() const { return value_; }

  const std::type_info& type() const noexcept { return value_.type(); }

  bool operator==(const CustomEncodableValue& other) const { return this == &other; }
  bool operator!=(const CustomEncodableValue& other) const { return this != &other; }
  bool operator<(const CustomEncodableValue& other) const { return this < &other; }

 private:
  std::any value_;
};

namespace internal {
// The alternatives, in the order the engine's wrapper library defines them.
using EncodableValueVariant =
    std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, std::vector<uint8_t>,
                 std::vector<int32_t>, std::vector<int64_t>, std::vector<double>, EncodableList,
                 EncodableMap, CustomEncodableValue, std::vector<float>>;
}  // namespace internal

// A std::variant of the codec's value kinds; the usual variant tools
// (std::get, std::get_if, std::holds_alternative, std::visit) work on it.
class EncodableValue : public internal::EncodableValueVariant {
 public:
  using super = internal::EncodableValueVariant;
  using super::super;
  using super::operator=;

  EncodableValue() = default;

  // Without this a string literal would become a bool.
  explicit EncodableValue(const char* string) : super(std::string(string)) {}
  EncodableValue& operator=(const char* other) {
    *this = std::string(other);
    return *this;
  }

  bool IsNull() const { return std::holds_alternative<std::monostate>(*this); }

  // The value of an int32_t or int64_t alternative as 64 bits; any other kind
  // throws std::bad_variant_access.
  int64_t LongValue() const {
    if (std::holds_alternative<int32_t>(*this)) return std::get<int32_t>(*this);
    return std::get<int64_t>(*this);
  }

  // Orders by kind first, then by value, so values can be map keys.
  friend bool operator<(const EncodableValue& lhs, const EncodableValue& rhs) {
    return internal::EncodableValueLess(lhs, rhs);
  }
};

namespace internal {

inline bool EncodableValueLess(const EncodableValue& lhs, const EncodableValue& rhs) {
  const EncodableValue::super& left = lhs;
  const EncodableValue::super& right = rhs;
  if (left.index() != right.index()) return left.index() < right.index();
  return std::visit(
      [&right](const auto& a) -> bool {
        using T = std::decay_t<decltype(a)>;
        const T& b = std::get<T>(right);
        if constexpr (std::is_same_v<T, std::monostate>) {
          return false;
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                              EncodableValueLess);
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          return std::lexicographical_compare(
              a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
                if (EncodableValueLess(x.first, y.first)) return true;
                if (EncodableValueLess(y.first, x.first)) return false;
                return EncodableValueLess(x.second, y.second);
              });
        } else if constexpr (std::is_same_v<T, std::vector<uint8_t>> ||
                             std::is_same_v<T, std::vector<int32_t>> ||
                             std::is_same_v<T, std::vector<int64_t>> ||
                             std::is_same_v<T, std::vector<double>> ||
                             std::is_same_v<T, std::vector<float>>) {
          return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
        } else {
          return a < b;
        }
      },
      left);
}

}  // namespace internal

}  // namespace flutter
