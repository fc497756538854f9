#pragma once

// The configuration loader's etcd source: reads every document under a key prefix with a
// short-lived connection made from the Etcd settings.

#include "service/config/loader.h"

namespace service::etcd {

// Connects (NewConn), reads the prefix in ascending key order, and closes the connection; a
// failed close is logged as "connect close err, " and the cause.
config::DocumentReader EtcdDocumentReader();

}  // namespace service::etcd
