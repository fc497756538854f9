#pragma once

// Project ids name a MySQL database or a PostgreSQL schema and arrive in a request header, so they
// are outside input. Besides being quoted in every statement, they must look like an id: letters,
// digits, "_" and "-", 1 to 63 characters (PostgreSQL cuts longer identifiers, which would let two
// projects share one schema).

#include <string_view>

#include "common/result.h"

namespace service::storage {

inline constexpr size_t kMaxProjectIdLength = 63;

// Business code of a rejected project id (the storage family's general code).
inline constexpr int kInvalidProjectCode = 100030001;

// OK for a sane project id; otherwise status 400, code 100030001, field "x-request-project".
common::Status ValidateProjectId(std::string_view project);

}  // namespace service::storage
