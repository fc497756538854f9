/*
 * Converts instruct log records to and from their API text form. Empty text in the form becomes an
 * absent optional in the record, and an absent optional becomes empty text again, so an empty desc
 * or time is never stored as a value on either side.
 */
#include "driver/entity/driver_instruct_log.h"

#include "common/timetext.h"

namespace driver::entity {

DriverInstructLog ToEntity(const DriverInstructLogSchema& schema) {
  DriverInstructLog log;
  log.id = schema.id;
  log.type = schema.type;
  log.serial_no = schema.serial_no;
  log.status = schema.status;
  if (!schema.desc.empty()) log.desc = schema.desc;
  if (!schema.time.empty()) {
    auto t = common::FormatTimeFormat(schema.time);
    if (t.ok()) log.time = *t;
  }
  return log;
}

DriverInstructLogSchema FromEntity(const DriverInstructLog* log) {
  DriverInstructLogSchema schema;
  if (log == nullptr) return schema;
  schema.id = log->id;
  schema.type = log->type;
  schema.serial_no = log->serial_no;
  schema.status = log->status;
  schema.desc = log->desc.value_or("");
  if (log->time) schema.time = common::FormatRFC3339(*log->time);
  return schema;
}

}  // namespace driver::entity
