/*
 * Makes the configuration loader's etcd source: a function that connects with NewConn, reads every
 * key under the prefix within 10 seconds, closes the connection, and turns each key and value into
 * a document in key order.
 */
#include "service/etcd/document_reader.h"

#include "service/etcd/client.h"
#include "service/logger/logger.h"

namespace service::etcd {

config::DocumentReader EtcdDocumentReader() {
  return [](const config::EtcdSettings& settings,
            const std::string& prefix) -> common::Result<std::vector<config::Document>> {
    SVC_ASSIGN_OR_RETURN(auto client, NewConn(settings));
    auto got = client->Get(common::Context().WithTimeout(std::chrono::seconds(10)), prefix, true);
    // The connection is closed before the read's result is checked, so a failed read still
    // releases it.
    if (auto closed = client->Close(); !closed.ok()) {
      logger::Errorf("connect close err, %s", closed.error().Error());
    }
    if (!got.ok()) return got.error();
    std::vector<config::Document> documents;
    documents.reserve(got->kvs.size());
    for (auto& kv : got->kvs) documents.push_back({std::move(kv.key), std::move(kv.value)});
    return documents;
  };
}

}  // namespace service::etcd
