#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/db/database.h"
#include "core/error.h"
#include "core/text.h"
#include "core/time.h"

// The table description behind every record type: one list of columns per record drives the
// CREATE TABLE, the indexes, the additive migration, row mapping and JSON.
namespace zz::db {

using Json = nlohmann::ordered_json;

enum class SqlType { Integer, Real, Numeric, Text, DateTime };
enum class IndexKind { None, Index, Unique };
enum class AutoTime { None, OnCreate, OnUpdate };  // OnUpdate columns are set on insert too

const char* sqlTypeName(SqlType t);

// Options of one column, written with designated initialisers in the table list.
struct ColumnOptions {
  int size = 0;  // declared maximum length; SQLite does not enforce it
  bool notNull = false;
  const char* defaultSql = nullptr;  // SQL literal: "0", "1", "'pending'"
  bool primaryKey = false;
  IndexKind index = IndexKind::None;
  const char* references = nullptr;  // "clients(id)"
  AutoTime autoTime = AutoTime::None;
  const char* json = nullptr;  // JSON key; nullptr keeps the field out of JSON
};

// One field of a record: a database column, or (name == nullptr) a JSON-only field such as a
// loaded relation. Accessors are type-erased over the record so tables can be handled
// generically.
struct ColumnDesc {
  const char* name = nullptr;
  SqlType type = SqlType::Text;
  ColumnOptions opt;

  Value (*get)(const void* rec) = nullptr;
  Result<> (*set)(void* rec, Value&& v) = nullptr;
  void (*toJson)(const void* rec, Json& out) = nullptr;
  // The same value written straight as JSON text (see appendRecordJson).
  void (*appendJson)(const void* rec, std::string& out) = nullptr;
  void (*fromJson)(void* rec, const Json& in) = nullptr;
  bool (*omitJson)(const void* rec) = nullptr;  // left out of JSON when this says so
  // Only for time columns.
  bool (*timeIsZero)(const void* rec) = nullptr;
  void (*setTime)(void* rec, Time t) = nullptr;

  bool isColumn() const { return name != nullptr; }
  bool isAutoIncrement() const { return opt.primaryKey && type == SqlType::Integer; }
};

struct TableDesc {
  const char* name;
  std::vector<ColumnDesc> columns;
  bool migrated = true;  // false: the table is used if present but never created

  const ColumnDesc& primaryKey() const;
};

// Record types name their table through this; see records.h.
template <typename R>
struct TableOf;

template <typename R>
concept Record = requires { { TableOf<R>::get() } -> std::same_as<const TableDesc&>; };

template <typename R>
const TableDesc& tableOf() {
  return TableOf<R>::get();
}

// Throws nlohmann's type_error, as its own readers do, when a JSON value does not fit.
[[noreturn]] void throwJsonType(const Json& j, const std::string& what);

// How one C++ field type is stored, read back and shown in JSON.
template <typename T>
struct FieldTraits;

template <typename I>
  requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
struct FieldTraits<I> {
  static constexpr SqlType sql = SqlType::Integer;
  // Unsigned 64-bit counters are stored bit for bit in SQLite's signed integer.
  static Value toDb(const I& v) { return Value(static_cast<std::int64_t>(v)); }
  static Result<> fromDb(I& out, Value&& v) {
    out = static_cast<I>(v.asInt());
    return {};
  }
  static Json toJson(const I& v) { return v; }
  static void appendJson(const I& v, std::string& out) { out += std::to_string(v); }
  // A whole number that fits (a float without fraction counts); one that does not fit, or has
  // a fraction, throws like a value of another type does instead of converting with loss.
  static void fromJson(const Json& j, I& out) {
    if (j.is_number_unsigned()) {
      if (!std::in_range<I>(j.get<std::uint64_t>())) throw std::out_of_range("integer out of range");
    } else if (j.is_number_integer()) {
      if (!std::in_range<I>(j.get<std::int64_t>())) throw std::out_of_range("integer out of range");
    } else if (j.is_number_float()) {
      const double d = j.get<double>();
      const double limit = std::ldexp(1.0, std::numeric_limits<I>::digits);  // first value past the range
      const double low = std::is_signed_v<I> ? -limit : 0.0;
      if (!(d >= low && d < limit)) throw std::out_of_range("integer out of range");
      if (d != std::trunc(d)) throw std::out_of_range("number is not an integer");
      out = static_cast<I>(d);
      return;
    }
    out = j.get<I>();
  }
};

template <>
struct FieldTraits<double> {
  static constexpr SqlType sql = SqlType::Real;
  static Value toDb(const double& v) { return Value(v); }
  static Result<> fromDb(double& out, Value&& v) {
    out = v.asReal();
    return {};
  }
  // Whole amounts print as 5, not 5.0.
  static Json toJson(const double& v) {
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return static_cast<std::int64_t>(v);
    return v;
  }
  static void appendJson(const double& v, std::string& out) { out += toJson(v).dump(); }
  static void fromJson(const Json& j, double& out) { out = j.get<double>(); }
};

template <>
struct FieldTraits<bool> {
  static constexpr SqlType sql = SqlType::Numeric;
  static Value toDb(const bool& v) { return Value(v); }
  static Result<> fromDb(bool& out, Value&& v) {
    out = v.isText() ? (v.text() == "true" || v.asInt() != 0) : v.asInt() != 0;
    return {};
  }
  static Json toJson(const bool& v) { return v; }
  static void appendJson(const bool& v, std::string& out) { out += v ? "true" : "false"; }
  static void fromJson(const Json& j, bool& out) { out = j.get<bool>(); }
};

template <>
struct FieldTraits<std::string> {
  static constexpr SqlType sql = SqlType::Text;
  static Value toDb(const std::string& v) { return Value(v); }
  static Result<> fromDb(std::string& out, Value&& v) {
    out = v.isText() ? std::move(v.takeText()) : v.asText();
    return {};
  }
  static Json toJson(const std::string& v) { return v; }
  static void appendJson(const std::string& v, std::string& out) { text::appendJSONString(out, v); }
  static void fromJson(const Json& j, std::string& out) { out = j.get<std::string>(); }
};

template <>
struct FieldTraits<Time> {
  static constexpr SqlType sql = SqlType::DateTime;
  static Value toDb(const Time& v) { return Value(v); }
  static Result<> fromDb(Time& out, Value&& v);  // NULL and "" read as the zero time
  static Json toJson(const Time& v) { return formatRFC3339(v); }
  static void appendJson(const Time& v, std::string& out) { text::appendJSONString(out, formatRFC3339(v)); }
  static void fromJson(const Json& j, Time& out);
};

template <typename T>
struct FieldTraits<std::optional<T>> {
  static constexpr SqlType sql = FieldTraits<T>::sql;
  static Value toDb(const std::optional<T>& v) { return v ? FieldTraits<T>::toDb(*v) : Value(); }
  static Result<> fromDb(std::optional<T>& out, Value&& v) {
    if (v.isNull()) {
      out.reset();
      return {};
    }
    return FieldTraits<T>::fromDb(out.emplace(), std::move(v));
  }
  static Json toJson(const std::optional<T>& v) { return v ? FieldTraits<T>::toJson(*v) : Json(nullptr); }
  static void appendJson(const std::optional<T>& v, std::string& out) {
    if (v) FieldTraits<T>::appendJson(*v, out);
    else out += "null";
  }
  static void fromJson(const Json& j, std::optional<T>& out) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    FieldTraits<T>::fromJson(j, out.emplace());
  }
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename M>
struct MemberOf;
template <typename R, typename F>
struct MemberOf<F R::*> {
  using Rec = R;
  using Field = F;
};

// A database column bound to a record member; the SQL type follows from the member's type.
template <auto Member>
ColumnDesc column(const char* name, ColumnOptions opt) {
  using Rec = typename MemberOf<decltype(Member)>::Rec;
  using F = typename MemberOf<decltype(Member)>::Field;
  using Tr = FieldTraits<F>;
  ColumnDesc c;
  c.name = name;
  c.type = Tr::sql;
  c.opt = opt;
  c.get = [](const void* r) { return Tr::toDb(static_cast<const Rec*>(r)->*Member); };
  c.set = [](void* r, Value&& v) { return Tr::fromDb(static_cast<Rec*>(r)->*Member, std::move(v)); };
  c.toJson = [](const void* r, Json& out) { out = Tr::toJson(static_cast<const Rec*>(r)->*Member); };
  c.appendJson = [](const void* r, std::string& out) { Tr::appendJson(static_cast<const Rec*>(r)->*Member, out); };
  c.fromJson = [](void* r, const Json& in) {
    // null clears an optional field and leaves a plain one as it was.
    if (in.is_null() && !IsOptional<F>::value) return;
    Tr::fromJson(in, static_cast<Rec*>(r)->*Member);
  };
  if constexpr (std::is_same_v<F, Time>) {
    c.timeIsZero = [](const void* r) { return (static_cast<const Rec*>(r)->*Member).isZero(); };
    c.setTime = [](void* r, Time t) { static_cast<Rec*>(r)->*Member = t; };
  }
  return c;
}

// A record as a JSON object with keys in field order, and the reverse (keys that are missing
// leave their fields as they were).
Json recordToJson(const TableDesc& table, const void* rec);
void recordFromJson(const TableDesc& table, void* rec, const Json& j);
// The text of recordToJson(...).dump() (errors replaced), written without building the object:
// long lists of records are encoded several times faster.
void appendRecordJson(const TableDesc& table, const void* rec, std::string& out);

// A JSON-only field holding a loaded record (or an optional one, left out of JSON when empty).
template <auto Member>
ColumnDesc relation(const char* jsonKey) {
  using Rec = typename MemberOf<decltype(Member)>::Rec;
  using F = typename MemberOf<decltype(Member)>::Field;
  ColumnDesc c;
  c.opt.json = jsonKey;
  if constexpr (IsOptional<F>::value) {
    using Target = typename F::value_type;
    c.toJson = [](const void* r, Json& out) {
      const auto& v = static_cast<const Rec*>(r)->*Member;
      out = v ? recordToJson(tableOf<Target>(), &*v) : Json(nullptr);
    };
    c.appendJson = [](const void* r, std::string& out) {
      const auto& v = static_cast<const Rec*>(r)->*Member;
      if (v) appendRecordJson(tableOf<Target>(), &*v, out);
      else out += "null";
    };
    c.fromJson = [](void* r, const Json& in) {
      auto& v = static_cast<Rec*>(r)->*Member;
      if (in.is_null()) {
        v.reset();
        return;
      }
      recordFromJson(tableOf<Target>(), &v.emplace(), in);
    };
    c.omitJson = [](const void* r) { return !(static_cast<const Rec*>(r)->*Member).has_value(); };
  } else {
    c.toJson = [](const void* r, Json& out) { out = recordToJson(tableOf<F>(), &(static_cast<const Rec*>(r)->*Member)); };
    c.appendJson = [](const void* r, std::string& out) {
      appendRecordJson(tableOf<F>(), &(static_cast<const Rec*>(r)->*Member), out);
    };
    c.fromJson = [](void* r, const Json& in) {
      if (!in.is_null()) recordFromJson(tableOf<F>(), &(static_cast<Rec*>(r)->*Member), in);
    };
  }
  return c;
}

}  // namespace zz::db
