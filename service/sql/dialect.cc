/*
 * Scans statement text the way each database lexes it, so that only real placeholders are found.
 * Quoted literals, quoted identifiers and comments are stepped over whole. Bind uses those offsets
 * to check the parameter count. It then either passes the text through unchanged or rebuilds it
 * piece by piece, expanding list values and numbering PostgreSQL placeholders. For() hands out one
 * shared Dialect per kind.
 */
#include "service/sql/dialect.h"

#include <cctype>

namespace service::sql {

namespace {

bool IsIdentChar(char c) {
  // Used only to tell whether the letter before a quote is a standalone E prefix or the end of a
  // longer name.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
}

// Skips a quoted section that starts at `pos` (the opening quote); returns the offset after it.
// A doubled quote character stays inside; with `backslash` a backslash escapes the next byte.
size_t SkipQuoted(std::string_view sql, size_t pos, bool backslash) {
  char q = sql[pos++];
  while (pos < sql.size()) {
    char c = sql[pos];
    if (backslash && c == '\\') {
      // The escaped byte is skipped whatever it is, so an escaped quote does not end the literal.
      // Near the end pos may pass the size, which simply ends the loop.
      pos += 2;
      continue;
    }
    if (c == q) {
      // 'it''s ?' is one literal: the doubled quote is stepped over and the ? stays text.
      if (pos + 1 < sql.size() && sql[pos + 1] == q) {
        pos += 2;
        continue;
      }
      return pos + 1;
    }
    ++pos;
  }
  return sql.size();  // unterminated: the database reports it
}

}  // namespace

const Dialect& Dialect::For(DbKind kind) {
  // Function-local statics are built once, on first use, and C++ makes that initialization
  // thread-safe. References to them stay valid for the rest of the program.
  static const Dialect mysql(DbKind::kMySQL);
  static const Dialect postgres(DbKind::kPostgres);
  static const Dialect sqlite(DbKind::kSQLite);
  switch (kind) {
    case DbKind::kMySQL:
      return mysql;
    case DbKind::kPostgres:
      return postgres;
    case DbKind::kSQLite:
      break;
  }
  return sqlite;
}

std::string_view Dialect::Name() const {
  switch (kind_) {
    case DbKind::kMySQL:
      return "mysql";
    case DbKind::kPostgres:
      return "postgres";
    case DbKind::kSQLite:
      break;
  }
  return "sqlite3";
}

std::string Dialect::QuoteIdentifier(std::string_view name) const {
  const char q = kind_ == DbKind::kMySQL ? '`' : '"';
  std::string out;
  out.reserve(name.size() + 2);
  out += q;
  for (char c : name) {
    if (c == '\0') continue;
    if (c == q) out += q;
    out += c;
  }
  out += q;
  return out;
}

std::vector<size_t> FindPlaceholders(DbKind kind, std::string_view sql) {
  std::vector<size_t> out;
  size_t pos = 0;
  while (pos < sql.size()) {
    char c = sql[pos];
    if (c == '\'') {
      bool backslash = kind == DbKind::kMySQL;
      // PostgreSQL reads backslash escapes only in E'...' literals.
      if (kind == DbKind::kPostgres && pos > 0 && (sql[pos - 1] == 'E' || sql[pos - 1] == 'e') &&
          (pos < 2 || !IsIdentChar(sql[pos - 2]))) {
        // The E must not follow an identifier character: after a space or '=' it is a prefix, but
        // in "some'...'" the e ends a word and the literal stays plain.
        backslash = true;
      }
      pos = SkipQuoted(sql, pos, backslash);
    } else if (c == '"') {
      // In MySQL, double quotes delimit strings that take backslash escapes. Elsewhere they quote
      // identifiers, where a backslash is an ordinary character.
      pos = SkipQuoted(sql, pos, kind == DbKind::kMySQL);
    } else if (c == '`') {
      pos = SkipQuoted(sql, pos, false);
    } else if (c == '-' && pos + 1 < sql.size() && sql[pos + 1] == '-') {
      // A line comment runs to the newline, so the ? in "-- why?" is skipped. Without a newline it
      // runs to the end of the text.
      size_t end = sql.find('\n', pos);
      pos = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (c == '#' && kind == DbKind::kMySQL) {
      size_t end = sql.find('\n', pos);
      pos = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (c == '/' && pos + 1 < sql.size() && sql[pos + 1] == '*') {
      size_t end = sql.find("*/", pos + 2);
      pos = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      if (c == '?') out.push_back(pos);
      ++pos;
    }
  }
  return out;
}

common::Result<Statement> Dialect::Bind(std::string_view sql,
                                        const std::vector<Value>& params) const {
  // The count is checked against the text as written, before expansion: "IN ?" with a three-item
  // list is one placeholder and one parameter.
  std::vector<size_t> marks = FindPlaceholders(kind_, sql);
  if (marks.size() != params.size()) {
    return common::Errorf("sql: statement has %d placeholders but %d parameters were given",
                          marks.size(), params.size());
  }
  bool has_list = false;
  for (const Value& p : params) has_list = has_list || p.type() == Value::Type::kList;
  Statement st;
  // Fast path: MySQL and SQLite take "?" natively, so without lists the text and the parameters
  // pass through unchanged.
  if (!has_list && kind_ != DbKind::kPostgres) {
    st.sql = std::string(sql);
    st.params = params;
    return st;
  }

  int next = 1;
  auto placeholder = [&] {
    // next counts every placeholder emitted, list items included, so the numbering has no gaps. "a
    // IN ? AND b = ?" with [list(7,8), 9] becomes "a IN ($1,$2) AND b = $3" with parameters 7, 8
    // and 9.
    return kind_ == DbKind::kPostgres ? "$" + std::to_string(next++) : std::string("?");
  };
  st.sql.reserve(sql.size() + params.size() * 3);
  size_t from = 0;
  for (size_t i = 0; i < marks.size(); ++i) {
    size_t at = marks[i];
    st.sql.append(sql.substr(from, at - from));
    from = at + 1;
    const Value& p = params[i];
    if (p.type() != Value::Type::kList) {
      st.sql += placeholder();
      st.params.push_back(p);
      continue;
    }
    // "(?)" already has its parentheses; a bare "?" gets them.
    size_t l = at;
    while (l > 0 && std::isspace(static_cast<unsigned char>(sql[l - 1])) != 0) --l;
    size_t r = at + 1;
    while (r < sql.size() && std::isspace(static_cast<unsigned char>(sql[r])) != 0) ++r;
    // Whitespace is skipped on both sides, so "( ? )" also counts as already wrapped.
    bool wrapped = l > 0 && sql[l - 1] == '(' && r < sql.size() && sql[r] == ')';
    std::string items;
    if (p.list().empty()) {
      // An empty list becomes one NULL and adds no parameter, so the placeholders of the result
      // still match st.params.
      items = "NULL";
    }
    for (const Value& item : p.list()) {
      if (item.type() == Value::Type::kList) {
        return common::Errorf("sql: parameter %d is a list inside a list", i + 1);
      }
      if (!items.empty()) items += ",";
      items += placeholder();
      st.params.push_back(item);
    }
    st.sql += wrapped ? items : "(" + items + ")";
  }
  // Copies the text after the last placeholder; when there are no placeholders, that is the whole
  // statement.
  st.sql.append(sql.substr(from));
  return st;
}

}  // namespace service::sql
