#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

namespace pg {

// Statement parameters in text form; none is SQL NULL.
using Params = std::vector<std::optional<std::string>>;

namespace detail {
inline std::optional<std::string> ToParam(std::nullopt_t) {
  return std::nullopt;
}
inline std::optional<std::string> ToParam(const std::string& s) {
  return s;
}
inline std::optional<std::string> ToParam(std::string_view s) {
  return std::string(s);
}
inline std::optional<std::string> ToParam(const char* s) {
  return std::string(s);
}
inline std::optional<std::string> ToParam(bool b) {
  return std::string(b ? "true" : "false");
}
std::optional<std::string> ToParam(double v);
// A value that knows its own parameter text (an amount gives "25.26").
template <class T>
concept HasSqlText = requires(const T& v) {
  { v.SqlText() } -> std::convertible_to<std::string>;
};
template <HasSqlText T>
std::optional<std::string> ToParam(const T& v) {
  return v.SqlText();
}
template <class T>
requires std::is_integral_v<T> std::optional<std::string> ToParam(T v) {
  return std::to_string(v);
}
template <class T>
std::optional<std::string> ToParam(const std::optional<T>& v) {
  if (!v)
    return std::nullopt;
  return ToParam(*v);
}
}  // namespace detail

// Args("a", 7, std::nullopt) gives the parameters $1, $2, $3 in text form.
template <class... A>
Params Args(const A&... a) {
  return Params{detail::ToParam(a)...};
}

// The rows and status of one completed statement. Values are read as text, the way the
// database sends them.
class Rows {
 public:
  Rows() = default;
  explicit Rows(PGresult* res) : res_(res, &PQclear) {}

  [[nodiscard]] int Size() const { return res_ ? PQntuples(res_.get()) : 0; }
  [[nodiscard]] int Columns() const { return res_ ? PQnfields(res_.get()) : 0; }
  int Column(const char* name) const { return res_ ? PQfnumber(res_.get(), name) : -1; }
  [[nodiscard]] std::string_view ColumnName(int c) const { return PQfname(res_.get(), c); }
  [[nodiscard]] bool IsNull(int r, int c) const { return PQgetisnull(res_.get(), r, c) != 0; }
  [[nodiscard]] std::string_view Text(int r, int c) const {
    return {PQgetvalue(res_.get(), r, c), static_cast<size_t>(PQgetlength(res_.get(), r, c))};
  }
  [[nodiscard]] std::optional<std::string> OptText(int r, int c) const {
    if (IsNull(r, c))
      return std::nullopt;
    return std::string(Text(r, c));
  }
  [[nodiscard]] int64_t Int(int r, int c) const;
  [[nodiscard]] double Double(int r, int c) const;
  [[nodiscard]] bool Bool(int r, int c) const { return Text(r, c) == "t"; }
  // The command tag: "INSERT 0 1", "COMMIT", "ROLLBACK", ...
  [[nodiscard]] std::string_view CommandStatus() const {
    return res_ ? PQcmdStatus(res_.get()) : "";
  }
  // Rows the statement changed or returned (INSERT, UPDATE, DELETE, SELECT).
  [[nodiscard]] int64_t Affected() const;

 private:
  std::shared_ptr<PGresult> res_;
};

}  // namespace pg
