// printf-style formatting of wide text without C varargs: "%s" takes any
// string (wide or UTF-8), "%d"/"%u"/"%x"/"%X" any integer, with the usual
// flags, width, precision and length letters (which are accepted and
// ignored). Log and notification texts are built with it from the formats
// the rest of the program writes down.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

using WFormatArg = std::variant<std::wstring_view, std::string_view, int64_t, uint64_t>;

std::wstring WFormatArgs(std::wstring_view format, const std::vector<WFormatArg>& args);

namespace wformat_detail {
template <typename T>
WFormatArg ToArg(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return int64_t(v ? 1 : 0);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return int64_t(v);
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return uint64_t(v);
  } else if constexpr (std::is_convertible_v<const T&, std::wstring_view>) {
    return std::wstring_view(v);
  } else {
    return std::string_view(v);
  }
}
}  // namespace wformat_detail

template <typename... Args>
std::wstring WFormat(std::wstring_view format, const Args&... args) {
  return WFormatArgs(format, {wformat_detail::ToArg(args)...});
}
