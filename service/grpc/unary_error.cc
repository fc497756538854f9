/*
 * Turns a failed unary call into a successful reply. The middleware runs the rest of the chain,
 * normalises the error, logs it, picks the caller's language and writes the failure fields into
 * the reply through protobuf reflection. Because it then returns OK, UnaryChain::Run reports gRPC
 * status OK, and the client reads the failure from the reply body.
 */
#include "service/grpc/unary_error.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>

#include "service/logger/logger.h"

namespace service::grpcserver {

void FillErrorReply(google::protobuf::Message* reply, int code, const std::string& info,
                    const std::string& detail) {
  if (reply == nullptr) return;
  const auto* descriptor = reply->GetDescriptor();
  const auto* reflection = reply->GetReflection();
  using FD = google::protobuf::FieldDescriptor;
  // Each field is set only when the message has it with the expected type. Example: a reply that
  // has only status and info gets status false and the message, and the missing fields are
  // skipped.
  if (const FD* f = descriptor->FindFieldByName("status"); f && f->type() == FD::TYPE_BOOL) {
    reflection->SetBool(reply, f, false);
  }
  if (const FD* f = descriptor->FindFieldByName("code"); f && f->type() == FD::TYPE_INT32) {
    reflection->SetInt32(reply, f, code);
  }
  if (const FD* f = descriptor->FindFieldByName("info"); f && f->type() == FD::TYPE_STRING) {
    reflection->SetString(reply, f, info);
  }
  if (const FD* f = descriptor->FindFieldByName("detail"); f && f->type() == FD::TYPE_STRING) {
    reflection->SetString(reply, f, detail);
  }
}

UnaryMiddleware UnaryError(std::shared_ptr<const i18n::Catalogues> catalogues) {
  return [catalogues](UnaryCall& call, const UnaryNext& next) -> common::Status {
    auto status = next(call);
    if (status.ok()) return status;
    const common::ResponseError& error = status.error();
    common::ResponseError record;
    if (error.IsPlain()) {
      // A plain error is wrapped with the 400 values and uses its own text as the message, and its
      // stack is dropped.
      record = common::MakeWrapped(&error, 400, "", 400, nullptr, error.Error());
      record.stack = nullptr;
    } else {
      record = error;
    }
    if (record.ERR) {
      if (record.Message.empty()) record.Message = record.ERR->Error();
      // Only errors with a status code of 500 or more are logged together with their stack.
      if (record.StatusCode >= 500) {
        logger::WithContext(call.context.WithStack(*record.ERR)).Errorf("%s", record.ERR->Error());
      } else {
        logger::WithContext(call.context).Errorf("%s", record.ERR->Error());
      }
    }
    std::string lang;
    if (const auto* md = call.context.IncomingMetadata()) {
      if (auto it = md->find("lang"); it != md->end()) lang = it->second;
    }
    // A missing or empty lang entry means zh.
    if (lang.empty()) lang = "zh";
    if (catalogues->HasExact(lang)) {
      static const nlohmann::json kEmpty = nlohmann::json::object();
      auto localized = catalogues->Lookup(lang, record.Code, record.Data ? *record.Data : kEmpty);
      FillErrorReply(call.reply, record.Code, localized ? *localized : record.Message,
                     record.Error());
    } else {
      // Without an exact catalogue for the language, the reply code is 400 rather than the error's
      // own code, and info holds the untranslated message.
      FillErrorReply(call.reply, 400, record.Message, record.Error());
    }
    return common::OkStatus();
  };
}

common::Result<UnaryMiddleware> UnaryError(const std::string& locale_dir) {
  SVC_ASSIGN_OR_RETURN(auto catalogues, i18n::LoadCatalogues(locale_dir));
  return UnaryError(std::make_shared<const i18n::Catalogues>(std::move(catalogues)));
}

}  // namespace service::grpcserver
