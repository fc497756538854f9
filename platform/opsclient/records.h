/*
 * Declares the JSON records exchanged with the operations backend. Each struct lists its members
 * in kJsonFields as pairs of a JSON name and a member pointer, which common::json uses to encode
 * and decode it. Members marked kOmitEmpty are left out of the encoded JSON when empty.
 */
#pragma once

// Records exchanged with the operations backend (JSON member names as the backend spells them).

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.h"

namespace platform::ops {

using common::json::Field;
using common::json::kOmitEmpty;

// One installable driver package.
struct DriverInfo {
  std::string Name;
  std::string DriverId;
  std::string DriverType;
  std::string Description;
  std::string Version;
  std::string LocalVersion;
  std::string Url;        // download link
  // GroupName is not in kJsonFields, so decoding never fills it and encoding never writes it.
  std::string GroupName;  // filled by callers; not part of the backend's record

  static constexpr auto kJsonFields = std::make_tuple(
      Field("name", &DriverInfo::Name), Field("driverId", &DriverInfo::DriverId),
      Field("driverType", &DriverInfo::DriverType), Field("description", &DriverInfo::Description),
      Field("version", &DriverInfo::Version), Field("localVersion", &DriverInfo::LocalVersion),
      Field("url", &DriverInfo::Url));
};

struct DownloadStage {
  double Progress = 0;
  std::string Url;
  // Err is omitted from the encoded JSON when empty, so a healthy stage has no "err" member.
  std::string Err;

  static constexpr auto kJsonFields = std::make_tuple(
      Field("progress", &DownloadStage::Progress), Field("url", &DownloadStage::Url),
      Field("err", &DownloadStage::Err, kOmitEmpty));
};

struct InstallStage {
  double Progress = 0;
  std::string Name;
  std::string Err;

  // The stage records differ only in their members; the three stage records share the same
  // progress/err pattern.
  static constexpr auto kJsonFields = std::make_tuple(Field("progress", &InstallStage::Progress),
                                                      Field("name", &InstallStage::Name),
                                                      Field("err", &InstallStage::Err, kOmitEmpty));
};

struct RunStage {
  double Progress = 0;
  std::string Name;
  std::string OutInfo;
  std::string Err;

  static constexpr auto kJsonFields = std::make_tuple(
      Field("progress", &RunStage::Progress), Field("name", &RunStage::Name),
      Field("outInfo", &RunStage::OutInfo), Field("err", &RunStage::Err, kOmitEmpty));
};

// Progress of one installation.
struct InstallInfo {
  std::string Id;
  std::string Err;
  // The three stages stay nullopt when the answer has no such member, and are omitted when encoded
  // empty.
  std::optional<DownloadStage> Download;
  std::optional<InstallStage> Install;
  std::optional<RunStage> Run;

  static constexpr auto kJsonFields =
      std::make_tuple(Field("id", &InstallInfo::Id), Field("err", &InstallInfo::Err, kOmitEmpty),
                      Field("download", &InstallInfo::Download, kOmitEmpty),
                      Field("install", &InstallInfo::Install, kOmitEmpty),
                      Field("run", &InstallInfo::Run, kOmitEmpty));
};

// An install request.
struct DriverInstallParam {
  std::string Id;  // driver package id
  std::string ProjectId;
  std::string Url;         // download link
  std::string InstanceId;  // the driver instance to install for

  // This is the POST body of Install, encoded by EncodeValue with all four names always present.
  static constexpr auto kJsonFields = std::make_tuple(
      Field("id", &DriverInstallParam::Id), Field("projectId", &DriverInstallParam::ProjectId),
      Field("url", &DriverInstallParam::Url), Field("instanceId", &DriverInstallParam::InstanceId));
};

// This is the answer of an install request; its Id identifies the installation for GetInstallInfo.
struct IDResult {
  std::string Id;

  static constexpr auto kJsonFields = std::make_tuple(Field("id", &IDResult::Id));
};

// This is one deployed driver: its name and the state the backend reports.
struct ServiceJson {
  std::string Name;
  std::string State;

  static constexpr auto kJsonFields =
      std::make_tuple(Field("name", &ServiceJson::Name), Field("state", &ServiceJson::State));
};

// States of the deployed drivers.
struct ServiceInfo {
  // DeploymentName recognises "docker", "k3s" and "windows"; any other value makes it use the
  // instance name.
  std::string RunEnv;  // "docker", "k3s", "windows", or another environment
  std::vector<ServiceJson> Services;

  static constexpr auto kJsonFields = std::make_tuple(Field("runEnv", &ServiceInfo::RunEnv),
                                                      Field("services", &ServiceInfo::Services));
};

// Exchange reads only Message from this record; Code is decoded but not used there.
struct ErrorBody {
  int64_t Code = 0;
  std::string Message;

  static constexpr auto kJsonFields =
      std::make_tuple(Field("code", &ErrorBody::Code), Field("message", &ErrorBody::Message));
};

// The backend's error answer.
struct ErrorResult {
  // This matches an answer shaped like {"error": {"code": ..., "message": ...}}.
  ErrorBody Error;

  static constexpr auto kJsonFields = std::make_tuple(Field("error", &ErrorResult::Error));
};

}  // namespace platform::ops
