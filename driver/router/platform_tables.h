#pragma once

// Record updates that drivers ask for, carried out by the platform's data service through the
// platform client.

#include <string>

#include "platform/client/platform_client.h"

#include "driver/grpc/provider/collaborators.h"

namespace driver::router {

class PlatformTables final : public provider::TableDataUpdater {
 public:
  // `client` must outlive the object.
  explicit PlatformTables(platform::PlatformClient& client) : client_(client) {}

  common::Result<common::json::Value> UpdateTableData(const common::Context& ctx,
                                                      const std::string& project_id,
                                                      const std::string& table_id,
                                                      const std::string& id,
                                                      const common::json::Value& data) override {
    common::json::Value updated;
    SVC_RETURN_IF_ERROR(client_.UpdateTableData(ctx, project_id, table_id, id, data, &updated));
    return updated;
  }

 private:
  platform::PlatformClient& client_;
};

}  // namespace driver::router
