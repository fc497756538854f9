/*
 * Turns a QueryOption into SQL text with "?" placeholders and the values bound to them.
 * BuildFindQuery first bounds each option part with CheckShape, rewrites dynamic time values in
 * the filter, and then has a Translator walk the filter into Cond fragments that are joined with
 * AND into one WHERE clause; the Translator counts conditions and parameters against the limits as
 * it adds them. Aggregations and GroupBy turn groupFields and groupBy into select items and GROUP
 * BY expressions. The dialect supplies quoting, field references, time text, date buckets and
 * paging. Time values, recognized with AsTime, are bound as local text to the second.
 */
#include "service/storage/query_builder.h"

#include <time.h>

#include <array>
#include <utility>
#include <vector>

#include "service/storage/dynamic_time.h"

namespace service::storage {

namespace {

using Json = common::json::Value;

// One SQL fragment and its bound values; when fragments are joined, the params must be appended in
// the same order as the "?" marks in sql.
struct Cond {
  std::string sql;
  std::vector<sql::Value> params;
};

// Every bound that is passed becomes this 400 with kBadQueryCode, with `why` filled into the
// message.
common::Error BadQuery(std::string_view why) {
  return common::New400Response(kBadQueryCode, "解析请求参数发生错误 - %s", why);
}

// "YYYY-MM-DD hh:mm:ss" in local time: how time values meet the columns' text form.
std::string LocalSeconds(TimePoint t) {
  // Flooring to seconds drops the fraction, so 12:00:00.9 is written as 12:00:00, and a time
  // before the epoch rounds down rather than toward zero.
  time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  // The reentrant form writes into tm rather than shared static storage; it converts in the
  // process's local zone, the same zone the dynamic time periods use.
  localtime_r(&tt, &tm);
  char buf[32];
  // The 19 characters fit in buf; strftime returns the length without the terminator, and 0 would
  // give an empty string.
  size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// The bound value of a JSON scalar or time value; nullopt for arrays, objects and other kinds.
std::optional<sql::Value> Param(const Json& v) {
  // Times are tested first because a time value is a binary JSON value and the switch would send
  // it to the nullopt default.
  if (auto t = AsTime(v)) return sql::Value(LocalSeconds(*t));
  switch (v.type()) {
    case Json::value_t::null:
      return sql::Value();
    case Json::value_t::string:
      return sql::Value(v.get<std::string>());
    case Json::value_t::boolean:
      return sql::Value(v.get<bool>());
    case Json::value_t::number_integer:
      return sql::Value(v.get<int64_t>());
    case Json::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      // An unsigned value that fits int64 is bound as an integer; a larger one, such as
      // 18446744073709551615, is bound as a double and loses its low digits.
      if (u <= static_cast<uint64_t>(INT64_MAX)) return sql::Value(static_cast<int64_t>(u));
      return sql::Value(static_cast<double>(u));
    }
    case Json::value_t::number_float:
      return sql::Value(v.get<double>());
    default:
      return std::nullopt;
  }
}

// Param already rejects arrays, objects and binary values other than times, so null and time
// values count as scalars here.
bool IsScalar(const Json& v) { return !v.is_array() && !v.is_object() && Param(v).has_value(); }

// The value written as text, for like patterns of non-text values.
std::string AsText(const Json& v) {
  // Floats go through FormatDouble and other non-texts through dump, so true becomes "true", 5
  // becomes "5" and null becomes "null".
  if (auto t = AsTime(v)) return LocalSeconds(*t);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_float()) return common::json::FormatDouble(v.get<double>());
  return v.dump();
}

// ^ab -> ab%, ab$ -> %ab, ab -> %ab%; an empty text gives no pattern.
std::optional<std::string> LikePattern(const Json& w) {
  // A non-text value is always matched anywhere: 5 gives "%5%".
  if (!w.is_string()) return "%" + AsText(w) + "%";
  std::string s = w.get<std::string>();
  if (s.empty()) return std::nullopt;
  // The caret is tested first, so only one anchor is ever removed: "^ab$" gives "ab$%", and "^"
  // alone gives "%".
  if (s.front() == '^') return s.substr(1) + "%";
  if (s.back() == '$') return "%" + s.substr(0, s.size() - 1);
  return "%" + s + "%";
}

std::string StripDollar(std::string_view s) {
  // Only one leading "$" is removed: "$price" gives "price".
  if (!s.empty() && s.front() == '$') s.remove_prefix(1);
  return std::string(s);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Translates one filter. conditions_ and params_ add up across every call on one instance, so one
// instance covers exactly one statement, and d_ must outlive it.
class Translator {
 public:
  explicit Translator(const StorageDialect& d) : d_(d) {}

  // The conditions of a filter object, to be combined with AND.
  common::Status Filter(const Json& filter, std::vector<Cond>* out) {
    // A filter that is not an object (null, array, text) adds no condition, so it matches every
    // row.
    if (!filter.is_object()) return common::OkStatus();
    for (const auto& [key, v] : filter.items()) {
      if (key == "$or" || key == "$and") {
        // Keys other than these two are field names, including other "$" words.
        SVC_RETURN_IF_ERROR(Group(v, key == "$or", out));
      } else {
        SVC_RETURN_IF_ERROR(Key(key, v, out));
      }
    }
    return common::OkStatus();
  }

  size_t params() const { return params_; }

 private:
  // Each call counts one condition, and a list parameter counts one per element, so an IN over
  // 1000 values uses 1000 of kMaxQueryParams.
  common::Status Add(std::vector<Cond>* out, Cond c) {
    if (++conditions_ > kMaxConditions) {
      return BadQuery(common::Sprintf("查询条件超过%d个", kMaxConditions));
    }
    for (const sql::Value& p : c.params) {
      params_ += p.type() == sql::Value::Type::kList ? p.list().size() : 1;
    }
    if (params_ > kMaxQueryParams) {
      return BadQuery(common::Sprintf("查询参数超过%d个", kMaxQueryParams));
    }
    out->push_back(std::move(c));
    return common::OkStatus();
  }

  common::Status CheckList(const Json& list) {
    if (list.size() > kMaxListItems) {
      return BadQuery(common::Sprintf("列表元素超过%d个", kMaxListItems));
    }
    return common::OkStatus();
  }

  // A list of scalars as one list parameter; nullopt when an element is not a scalar.
  static std::optional<sql::Value> ListParam(const Json& list) {
    std::vector<sql::Value> items;
    items.reserve(list.size());
    for (const Json& e : list) {
      if (!IsScalar(e)) return std::nullopt;
      items.push_back(*Param(e));
    }
    return sql::Value::List(std::move(items));
  }

  // A key "a.b.c" names the JSON column "a" and the path b.c.
  static std::pair<std::string, std::vector<std::string>> SplitPath(const std::string& key) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
      size_t dot = key.find('.', start);
      parts.push_back(
          key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    std::string column = std::move(parts.front());
    parts.erase(parts.begin());
    return {std::move(column), std::move(parts)};
  }

  Cond JsonEquals(const std::string& key, const Json& value) const {
    auto [column, keys] = SplitPath(key);
    SqlText t = d_.JsonEquals(d_.Field(column), keys, value);
    return {std::move(t.sql), std::move(t.params)};
  }

  // Dispatches on the kind of value: an array becomes a list match, an object a set of operators,
  // null becomes IS NULL, and a scalar becomes equality.
  common::Status Key(const std::string& key, const Json& v, std::vector<Cond>* out) {
    bool dotted = key.find('.') != std::string::npos;
    if (v.is_array()) {
      SVC_RETURN_IF_ERROR(CheckList(v));
      if (dotted) {
        Cond any;
        std::vector<std::string> alternatives;
        for (const Json& e : v) {
          // Nulls and non-scalars are skipped one by one, so {"a.b": [1, null, {}]} gives a single
          // alternative.
          if (!IsScalar(e) || e.is_null()) continue;
          Cond c = JsonEquals(key, e);
          alternatives.push_back(std::move(c.sql));
          for (auto& p : c.params) any.params.push_back(std::move(p));
        }
        // With no usable element the condition is "1 = 0" and matches no row; an undotted list
        // with a non-scalar element instead adds nothing.
        any.sql = alternatives.empty() ? "1 = 0" : "(" + Join(alternatives, " OR ") + ")";
        return Add(out, std::move(any));
      }
      auto list = ListParam(v);
      if (!list) return common::OkStatus();
      return Add(out, {d_.Field(key) + " IN ?", {std::move(*list)}});
    }
    if (v.is_object()) {
      for (const auto& [op, w] : v.items()) SVC_RETURN_IF_ERROR(Operator(key, op, w, out));
      return common::OkStatus();
    }
    if (v.is_null()) return Add(out, {d_.Field(key) + " IS NULL", {}});
    if (!IsScalar(v)) return common::OkStatus();
    // A time value on a dotted key is not looked up inside JSON; it goes through GetFieldByValue
    // on the whole name, like any time comparison.
    if (dotted && !AsTime(v)) return Add(out, JsonEquals(key, v));
    // IsScalar above means Param has a value here.
    return Add(out, {GetFieldByValue(d_, key, v) + " = ?", {*Param(v)}});
  }

  common::Status Compare(const std::string& key, std::string_view op, const Json& w,
                         std::vector<Cond>* out) {
    // A non-scalar operand drops the condition; a time operand compares the column's "YYYY-MM-DD
    // hh:mm:ss" text with the time written the same way.
    if (!IsScalar(w)) return common::OkStatus();
    return Add(out, {GetFieldByValue(d_, key, w) + " " + std::string(op) + " ?", {*Param(w)}});
  }

  common::Status Operator(const std::string& key, const std::string& op, const Json& w,
                          std::vector<Cond>* out) {
    // The SQL operator text comes only from this table, never from the request.
    static const std::array<std::pair<std::string_view, std::string_view>, 4> kCompare{
        {{"$gt", ">"}, {"$gte", ">="}, {"$lt", "<"}, {"$lte", "<="}}};
    for (const auto& [name, sql_op] : kCompare) {
      if (op == name) return Compare(key, sql_op, w, out);
    }
    if (op == "$eq") {
      // Only a non-time scalar on a dotted key becomes a JSON path comparison; times and plain
      // keys use "=".
      if (key.find('.') != std::string::npos && IsScalar(w) && !AsTime(w)) {
        return Add(out, JsonEquals(key, w));
      }
      return Compare(key, "=", w, out);
    }
    if (op == "$ne") {
      if (w.is_null()) return Add(out, {d_.Field(key) + " is not NULL", {}});
      return Compare(key, "!=", w, out);
    }
    if (op == "$in" || op == "$nin") {
      if (!w.is_array()) return common::OkStatus();
      SVC_RETURN_IF_ERROR(CheckList(w));
      // NOT IN over an empty list would be NOT IN (NULL), which excludes every row.
      if (op == "$nin" && w.empty()) return common::OkStatus();
      auto list = ListParam(w);
      if (!list) return common::OkStatus();
      return Add(out, {d_.Field(key) + (op == "$in" ? " in ?" : " not in ?"), {std::move(*list)}});
    }
    if (op == "$exists") {
      if (!w.is_boolean()) return common::OkStatus();
      // {"$exists": true} gives "is not null" and false gives "is null"; a non-boolean adds
      // nothing.
      return Add(out, {d_.Field(key) + (w.get<bool>() ? " is not null" : " is null"), {}});
    }
    if (op == "$regex") {
      auto pattern = LikePattern(w);
      if (!pattern) return common::OkStatus();
      return Add(out, {GetFieldByValue(d_, key, w) + " like ?", {std::move(*pattern)}});
    }
    if (op == "$not") {
      // A scalar operand becomes "<>". In an object operand, only "$in" and "$regex" are read,
      // each adding its own condition, and other members are ignored.
      if (!w.is_object()) {
        if (!IsScalar(w)) return common::OkStatus();
        return Add(out, {GetFieldByValue(d_, key, w) + " <> ?", {*Param(w)}});
      }
      if (auto in = w.find("$in"); in != w.end() && in->is_array()) {
        SVC_RETURN_IF_ERROR(CheckList(*in));
        // An empty list is skipped, as with "$nin".
        if (!in->empty()) {
          if (auto list = ListParam(*in)) {
            SVC_RETURN_IF_ERROR(Add(out, {d_.Field(key) + " NOT IN ?", {std::move(*list)}}));
          }
        }
      }
      if (auto re = w.find("$regex"); re != w.end()) {
        if (auto pattern = LikePattern(*re)) {
          SVC_RETURN_IF_ERROR(
              Add(out, {GetFieldByValue(d_, key, *re) + " not like ?", {std::move(*pattern)}}));
        }
      }
      return common::OkStatus();
    }
    // A nested "$or" or "$and" holds whole filters; the current key plays no part in them.
    if (op == "$or" || op == "$and") return Group(w, op == "$or", out);
    // Any other "$" word is an operator we do not know: it adds nothing.
    if (!op.empty() && op.front() == '$') return common::OkStatus();
    // A plain member name is a nested key on the same column.
    return Key(key, w, out);
  }

  // The array form translates each object as a full filter, wraps its conditions joined with AND
  // in parentheses, and joins the groups with sep. The object form turns each scalar member into
  // an equality.
  common::Status Group(const Json& w, bool is_or, std::vector<Cond>* out) {
    const char* sep = is_or ? " OR " : " AND ";
    if (w.is_array()) {
      SVC_RETURN_IF_ERROR(CheckList(w));
      Cond all;
      std::vector<std::string> groups;
      for (const Json& g : w) {
        // Elements that are not objects are skipped, so [1, {"a": 2}] yields one group.
        if (!g.is_object()) continue;
        std::vector<Cond> conds;
        // The recursion through Filter counts each member condition through Add; its depth is
        // already bounded by CheckShape.
        SVC_RETURN_IF_ERROR(Filter(g, &conds));
        // An empty group matches every row: an OR holding one restricts nothing.
        if (conds.empty()) {
          if (is_or) return common::OkStatus();
          continue;
        }
        std::vector<std::string> parts;
        for (Cond& c : conds) {
          parts.push_back(std::move(c.sql));
          for (auto& p : c.params) all.params.push_back(std::move(p));
        }
        groups.push_back("(" + Join(parts, " AND ") + ")");
      }
      if (groups.empty()) return common::OkStatus();
      all.sql = "(" + Join(groups, sep) + ")";
      // The members were counted when their groups were translated.
      out->push_back(std::move(all));
      return common::OkStatus();
    }
    // sep is not used in this form: members always join with AND, so {"$or": {"a": 1, "b": 2}}
    // gives (a = ? AND b = ?).
    if (w.is_object()) {
      Cond all;
      std::vector<std::string> parts;
      for (const auto& [k, v] : w.items()) {
        if (!IsScalar(v)) continue;
        parts.push_back(GetFieldByValue(d_, k, v) + " = ?");
        all.params.push_back(*Param(v));
      }
      if (parts.empty()) return common::OkStatus();
      all.sql = "(" + Join(parts, " AND ") + ")";
      return Add(out, std::move(all));
    }
    return common::OkStatus();
  }

  const StorageDialect& d_;
  // Conditions added so far, checked against kMaxConditions.
  size_t conditions_ = 0;
  // Bound values counted so far, list elements one by one, checked against kMaxQueryParams.
  size_t params_ = 0;
};

// Only the seven names in the table map to a function, so only these function names can reach the
// statement.
std::optional<std::string_view> AggregateFunction(std::string_view op) {
  static const std::array<std::pair<std::string_view, std::string_view>, 7> kFunctions{{
      {"$avg", "avg"},
      {"$sum", "sum"},
      {"$max", "max"},
      {"$min", "min"},
      {"$last", "last"},
      {"$first", "first"},
      {"$count", "count"},
  }};
  for (const auto& [name, fn] : kFunctions) {
    if (op == name) return fn;
  }
  return std::nullopt;
}

// A number from the option, written by us (never the option's own text).
std::optional<std::string> NumberLiteral(const Json& v) {
  // Unsigned is tested first, so 18446744073709551615 is printed from uint64_t rather than read as
  // int64_t.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) return common::json::FormatDouble(v.get<double>());
  return std::nullopt;
}

// Each known operator gives one item: {"total": {"$sum": "$price"}} gives sum of Field("price") AS
// Quote("total"), and {"n": {"$sum": 1}} gives sum(1) AS Quote("n").
std::vector<std::string> Aggregations(const StorageDialect& d, const Json& fields) {
  std::vector<std::string> items;
  if (!fields.is_object()) return items;
  for (const auto& [name, spec] : fields.items()) {
    if (!spec.is_object()) continue;
    const std::string alias = d.Quote(name);
    for (const auto& [op, arg] : spec.items()) {
      auto fn = AggregateFunction(op);
      // An unknown operator is skipped before its argument is read.
      if (!fn) continue;
      if (arg.is_string()) {
        items.push_back(std::string(*fn) + "(" + d.Field(StripDollar(arg.get<std::string>())) +
                        ") AS " + alias);
      } else if (auto number = NumberLiteral(arg)) {
        items.push_back(std::string(*fn) + "(" + *number + ") AS " + alias);
      } else if (arg.is_object()) {
        for (const auto& [op2, value] : arg.items()) {
          auto fn2 = AggregateFunction(op2);
          if (!fn2) continue;
          if (auto number2 = NumberLiteral(value)) {
            items.push_back(std::string(*fn2) + "(" + *number2 + ") AS " + alias);
          } else if (value.is_string()) {
            items.push_back(std::string(*fn2) + "(" +
                            d.Field(StripDollar(value.get<std::string>())) + ") AS " + alias);
          }
        }
      }
    }
  }
  return items;
}

// first_bucket names the first date-bucket group, which gives the default order when no sort is
// asked for.
struct Grouping {
  std::vector<std::string> items;    // select items
  std::vector<std::string> columns;  // GROUP BY expressions
  std::optional<std::string> first_bucket;
};

// A text spec groups by a column; an object spec turns each operator the dialect knows into a
// date-bucket expression, with "$dateToString" taking both its column and its format from its own
// object.
Grouping GroupBy(const StorageDialect& d, const Json& group_by) {
  Grouping g;
  if (!group_by.is_object()) return g;
  for (const auto& [name, spec] : group_by.items()) {
    const std::string alias = d.Quote(name);
    if (spec.is_string()) {
      const std::string& text = spec.get_ref<const std::string&>();
      // An empty text groups by the output name itself: {"city": ""} selects and groups by
      // Quote("city").
      if (text.empty()) {
        g.items.push_back(alias);
        g.columns.push_back(alias);
      } else {
        std::string column = d.Field(StripDollar(text));
        g.items.push_back(column + " AS " + alias);
        g.columns.push_back(column);
      }
      continue;
    }
    if (!spec.is_object()) continue;
    for (const auto& [op, source] : spec.items()) {
      std::string column;
      std::string date_format;
      if (op == "$dateToString") {
        if (!source.is_object()) continue;
        auto f = source.find("format");
        auto c = source.find("date");
        if (f == source.end() || c == source.end() || !f->is_string() || !c->is_string()) continue;
        date_format = f->get<std::string>();
        column = StripDollar(c->get<std::string>());
      } else {
        if (!source.is_string()) continue;
        column = StripDollar(source.get<std::string>());
      }
      // The dialect decides which operators are buckets; for any operator other than
      // "$dateToString", date_format stays empty.
      auto format = d.BucketFormat(op, date_format);
      if (!format) continue;
      // Grouped by the expression: PostgreSQL resolves a GROUP BY name to an input column
      // before an output alias, so an alias equal to a column name would group the raw times.
      std::string expr = d.BucketExpr(d.Field(column), *format);
      g.items.push_back(expr + " AS " + alias);
      g.columns.push_back(std::move(expr));
      // The first bucket follows the iteration order of the groupBy object.
      if (!g.first_bucket) g.first_bucket = name;
    }
  }
  return g;
}

// Depth is measured with the limit, so the walk stops early on deep input; an object's top level
// is bounded to kMaxConditions members.
common::Status CheckShape(const Json& v, std::string_view what) {
  if (JsonDepth(v, kMaxQueryDepth) > kMaxQueryDepth) {
    return BadQuery(common::Sprintf("%s嵌套超过%d层", what, kMaxQueryDepth));
  }
  if (v.is_object() && v.size() > kMaxConditions) {
    return BadQuery(common::Sprintf("%s的字段超过%d个", what, kMaxConditions));
  }
  return common::OkStatus();
}

}  // namespace

// Uses an explicit stack: each array or object adds one level and scalars add none, so 5 gives 0,
// {} gives 1 and {"a": [1]} gives 2.
int JsonDepth(const Json& value, int limit) {
  int deepest = 0;
  std::vector<std::pair<const Json*, int>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    int d = depth + 1;
    if (d > deepest) deepest = d;
    // Returns once past the limit, so any deeper input reports limit + 1, however deep it really
    // is.
    if (deepest > limit) return deepest;
    for (const Json& child : *v) stack.emplace_back(&child, d);
  }
  return deepest;
}

std::string GetFieldByValue(const StorageDialect& dialect, std::string_view name,
                            const common::json::Value& value) {
  if (AsTime(value)) return dialect.TimeText(dialect.Field(name));
  return dialect.Field(name);
}

common::Result<FindQuery> BuildFindQuery(const StorageDialect& d, const FindQueryInput& in,
                                         QueryOption option) {
  // Shapes are checked on the untouched option, so the time rewrite below only ever runs on
  // bounded input.
  SVC_RETURN_IF_ERROR(CheckShape(option.Filter, "filter"));
  SVC_RETURN_IF_ERROR(CheckShape(option.GroupBy, "groupBy"));
  SVC_RETURN_IF_ERROR(CheckShape(option.GroupFields, "groupFields"));
  SVC_RETURN_IF_ERROR(CheckShape(option.Project, "project"));
  SVC_RETURN_IF_ERROR(CheckShape(option.Sort, "sort"));

  // With no column types, only names that IsTimeField recognizes count as time fields.
  FormatDynamicTimeRangeMap(option.Filter, {}, in.now);

  const bool grouped = option.GroupBy.is_object() && !option.GroupBy.empty();
  // When grouped, every non-empty name passes, so a sort may name a group alias that is not a
  // table column.
  const bool restrict = in.restrict_columns && !grouped && in.table != nullptr;
  auto allowed = [&](const std::string& name) {
    return !name.empty() && (!restrict || in.table->HasColumn(name));
  };

  std::vector<std::string> projection;
  if (option.Project.is_object()) {
    for (const auto& [name, v] : option.Project.items()) {
      (void)v;
      if (allowed(name)) projection.push_back(d.Field(name));
    }
  }

  std::vector<std::string> sort;
  if (option.Sort.is_object()) {
    for (const auto& [name, v] : option.Sort.items()) {
      // Only the numbers equal to 1 or -1 give an order; 0 or 2 add nothing.
      if (!allowed(name) || !v.is_number()) continue;
      if (v == 1) sort.push_back(d.Field(name) + " asc");
      if (v == -1) sort.push_back(d.Field(name) + " desc");
    }
  }

  Translator translator(d);
  std::vector<Cond> conds;
  SVC_RETURN_IF_ERROR(translator.Filter(option.Filter, &conds));
  std::vector<sql::Value> where_params;
  std::string where;
  // Conditions are joined with AND, and their values are appended in the order of their
  // placeholders.
  for (size_t i = 0; i < conds.size(); ++i) {
    where += i == 0 ? " WHERE " : " AND ";
    where += conds[i].sql;
    for (auto& p : conds[i].params) where_params.push_back(std::move(p));
  }

  std::vector<std::string> aggregations = Aggregations(d, option.GroupFields);
  Grouping grouping = GroupBy(d, option.GroupBy);
  // Without an explicit sort, a bucketed grouping is ordered by its first bucket, ascending.
  if (sort.empty() && grouping.first_bucket)
    sort.push_back(d.Quote(*grouping.first_bucket) + " asc");

  std::vector<std::string> select = grouping.items;
  // Aggregations replace the projection when there are any; group items always come first.
  const auto& rest = aggregations.empty() ? projection : aggregations;
  select.insert(select.end(), rest.begin(), rest.end());

  const std::string from = " FROM " + d.TableRef(in.project, in.table->name);
  std::string group_clause;
  if (!grouping.columns.empty()) group_clause = " GROUP BY " + Join(grouping.columns, ",");

  FindQuery q;
  // WithoutBody implies the count.
  const bool want_count = option.WithoutBody || option.WithCount;
  if (want_count) {
    if (group_clause.empty()) {
      q.count.sql = "SELECT COUNT(*)" + from + where;
    } else {
      // A grouped count counts groups by wrapping the grouped select of the group items, without
      // aggregations, in a subquery.
      q.count.sql = "SELECT COUNT(*) FROM (SELECT " + Join(grouping.items, ",") + from + where +
                    group_clause + ") AS " + d.Quote("groups");
    }
    // A copy, because where_params is later moved into the list statement.
    q.count.params = where_params;
  }
  // Only the count runs, so list.sql stays empty.
  if (option.WithoutBody) return q;

  q.list.sql = "SELECT " + (select.empty() ? std::string("*") : Join(select, ",")) + from + where +
               group_clause;
  if (!sort.empty()) q.list.sql += " ORDER BY " + Join(sort, ",");
  q.list.params = std::move(where_params);
  // A negative Skip or Limit counts as invalid. A Skip without a valid Limit, or a Limit after an
  // invalid Skip, adds no paging clause.
  const bool skip_ok = option.Skip.has_value() && *option.Skip >= 0;
  const bool limit_ok = option.Limit.has_value() && *option.Limit >= 0;
  if (skip_ok && limit_ok) {
    q.list.sql += d.Paging(true);
    // Limit is bound before skip, the order of the placeholders that Paging(true) writes.
    q.list.params.emplace_back(*option.Limit);
    q.list.params.emplace_back(*option.Skip);
  } else if (!option.Skip.has_value() && limit_ok) {
    q.list.sql += d.Paging(false);
    q.list.params.emplace_back(*option.Limit);
  }
  return q;
}

}  // namespace service::storage
