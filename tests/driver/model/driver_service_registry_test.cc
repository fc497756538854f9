/*
 * Tests the in-memory registry of driver services keyed by service id. It covers which stream's
 * metadata an entry keeps, how entries are listed and looked up by project and driver type, and
 * how removal affects holders of an entry and later reconnects. A do-nothing sender stands in for
 * every stream kind, so only the bookkeeping is exercised. The last test covers the per-service
 * store of error notes, which hands each note out once.
 */
#include "driver/model/driver_service_registry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "driver/model/driver_error_registry.h"

namespace driver::model {
namespace {

// Accepts and discards every request, so registration needs no real stream.
template <class Request>
class NullSender : public StreamSender<Request> {
 public:
  common::Status Send(Request) override { return common::OkStatus(); }
};

// Makes a sender whose request type matches the stream kind, as each Add...StreamServer call
// expects.
template <class Kind>
SenderOf<Kind> Sender() {
  return std::make_shared<NullSender<typename Kind::Request>>();
}

// Builds metadata in the order project, driver type, name, service id.
metadata::MetaData Meta(std::string project, std::string driver, std::string name,
                        std::string service) {
  return {std::move(project), std::move(driver), std::move(name), std::move(service)};
}

TEST(DriverServiceTest, FirstStreamsMetadataIsKept) {
  DriverService registry;
  // Both adds name service "s1", so they return the same entry, and the later name "second" is
  // ignored.
  auto run = registry.AddRunStreamServer(Meta("p", "modbus", "first", "s1"), Sender<RunKind>());
  auto start =
      registry.AddStartStreamServer(Meta("p", "modbus", "second", "s1"), Sender<StartKind>());
  EXPECT_EQ(run, start);
  EXPECT_EQ(registry.Drivers("p"), (std::vector<Driver>{{"modbus", "first"}}));
  EXPECT_NE(start->GetRunStreamServer(), nullptr);
  EXPECT_NE(start->GetStartStreamServer(), nullptr);
  // No debug stream was added, so that slot stays empty.
  EXPECT_EQ(start->GetDebugStreamServer(), nullptr);
}

TEST(DriverServiceTest, ListsEveryServiceOfTheProject) {
  DriverService registry;
  EXPECT_TRUE(registry.Drivers("p").empty());
  registry.AddRunStreamServer(Meta("p", "modbus", "m", "s1"), Sender<RunKind>());
  registry.AddRunStreamServer(Meta("p", "modbus", "m", "s2"), Sender<RunKind>());
  registry.AddRunStreamServer(Meta("other", "opc", "o", "s3"), Sender<RunKind>());
  // Drivers lists one element per service in the project, so two services with the same type and
  // name appear twice.
  EXPECT_EQ(registry.Drivers("p"), (std::vector<Driver>{{"modbus", "m"}, {"modbus", "m"}}));
  EXPECT_TRUE(registry.Drivers("nobody").empty());
  EXPECT_EQ(registry.ServiceMap().size(), 3u);
}

TEST(DriverServiceTest, LookupsFailWithTheRegistryError) {
  DriverService registry;
  registry.AddSchemaStreamServer(Meta("p", "modbus", "m", "s1"), Sender<SchemaKind>());

  // Look-up by project and driver type finds an entry registered only through a schema stream.
  auto by_type = registry.GetService("p", "modbus");
  ASSERT_TRUE(by_type.ok());
  EXPECT_EQ((*by_type)->Meta.ServiceId, "s1");

  // An unknown id, a wrong-case type and a wrong-case project all fail with the same registry
  // error, so matching is case-sensitive.
  for (auto result : {registry.GetServiceById("nope"), registry.GetService("p", "MODBUS"),
                      registry.GetService("P", "modbus")}) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().StatusCode, 400);
    EXPECT_EQ(result.error().Code, 130010012);
    EXPECT_EQ(result.error().Error(), "未找到运行的驱动服务");
  }
}

TEST(DriverServiceTest, RemovedEntryStaysUsableForThoseWhoHoldIt) {
  DriverService registry;
  auto service = registry.AddRunStreamServer(Meta("p", "d", "n", "s1"), Sender<RunKind>());
  registry.AddStartStreamServer(Meta("p", "d", "n", "s1"), Sender<StartKind>());
  // A pending start request is added before removal to show that the entry's tables survive it.
  auto slot = service->GetStartRequest().Add("r1");

  registry.DeleteService("s1");
  EXPECT_FALSE(registry.GetServiceById("s1").ok());
  // The still-open start stream keeps delivering into the removed entry.
  ::driver::StartResult result;
  result.set_request("r1");
  // Result returns true because the removed entry still holds the slot for "r1".
  EXPECT_TRUE(service->GetStartRequest().Result(result));

  // A new stream makes a fresh entry with fresh tables.
  auto fresh = registry.AddRunStreamServer(Meta("p", "d", "new", "s1"), Sender<RunKind>());
  // The fresh entry is a new object, not the removed one revived.
  EXPECT_NE(fresh, service);
  EXPECT_EQ(fresh->GetStartRequest().Size(), 0u);
  EXPECT_EQ(fresh->GetStartStreamServer(), nullptr);
}

TEST(DriverServiceTest, RegistrationRemovesOnlyTheEntryItMade) {
  DriverService registry;
  auto old_entry = registry.AddRunStreamServer(Meta("p", "d", "n", "s1"), Sender<RunKind>());
  // The registration is heap-held so it can be released at a chosen point later.
  auto old_registration = std::make_unique<ServiceRegistration>(registry, old_entry);
  {
    // This registration joins the same "s1" entry, and destroying it at the closing brace removes
    // the entry.
    ServiceRegistration other_stream(
        registry, registry.AddDebugStreamServer(Meta("p", "d", "n", "s1"), Sender<DebugKind>()));
  }
  EXPECT_FALSE(registry.GetServiceById("s1").ok()) << "any stream's end removes the entry";

  // The driver reconnects; the end of a stream of the old entry leaves the new one in place.
  auto fresh = registry.AddRunStreamServer(Meta("p", "d", "n", "s1"), Sender<RunKind>());
  // Destroying the old registration now targets the old entry, which is no longer in the map, so
  // the fresh one stays.
  old_registration.reset();
  auto found = registry.GetServiceById("s1");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, fresh);
}

// Get returns and clears a service's notes in the order they were set, and an unknown or drained
// service gives an empty list.
TEST(DriverErrorTest, HandsNotesOutOnceInOrder) {
  DriverError errors;
  EXPECT_TRUE(errors.Get("s1").empty());
  for (const char* text : {"first", "second"}) {
    ::driver::Error e;
    e.set_code(::driver::Error::Start);
    e.set_message(text);
    errors.Set("s1", e);
  }
  auto got = errors.Get("s1");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].message(), "first");
  EXPECT_EQ(got[1].message(), "second");
  EXPECT_EQ(got[1].code(), ::driver::Error::Start);
  EXPECT_TRUE(errors.Get("s1").empty());
}

}  // namespace
}  // namespace driver::model
