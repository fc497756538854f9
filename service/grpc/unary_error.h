#pragma once

// Error translation for unary calls: a failed handler becomes a normal reply whose `status` is
// false, with `code`, `info` (the message, localised when the caller's "lang" has a catalogue)
// and `detail` (the error's text). Installed only when a locale folder exists.

#include <memory>
#include <string>

#include "common/result.h"

#include "service/grpc/unary_chain.h"
#include "service/i18n/catalogue.h"

namespace service::grpcserver {

// Loads the catalogues of `locale_dir`; a bad file name stops the start.
common::Result<UnaryMiddleware> UnaryError(const std::string& locale_dir);
UnaryMiddleware UnaryError(std::shared_ptr<const i18n::Catalogues> catalogues);

// Writes the failure fields into a reply message that has them (status, code, info, detail).
void FillErrorReply(google::protobuf::Message* reply, int code, const std::string& info,
                    const std::string& detail);

}  // namespace service::grpcserver
