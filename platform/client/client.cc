/*
 * Implements Client on top of one ServiceConn per platform service. NewClient fills an Impl with
 * the config, the timeout, the registry and the connections, connects each connection in
 * kServiceNames order, and points the token holder back at the client once core is connected. Each
 * public call checks its arguments, gets its connection through Impl::Conn, and sends through
 * Impl::Call, which picks an instance and adds the deadline, the project header and the token.
 * Core calls then go through CoreCall, which checks the answer's own status and decodes its
 * result. The two token calls send without a credential.
 */
#include "platform/client/client.h"

#include <optional>
#include <utility>
#include <vector>

#include "service/logger/logger.h"

#include "platform/client/internal/service_conn.h"

namespace platform {

namespace {

using internal::ServiceConn;
using internal::Stubs;

// Indexes into Impl::conns, so the order must match kServiceNames exactly: kSpm is 0 ("spm"),
// kCore is 1 ("core"), and so on up to kReport at 7 ("report").
enum ServiceIndex : size_t {
  kSpm = 0,
  kCore,
  kFlow,
  kWarning,
  kDriver,
  kDataService,
  kFlowEngine,
  kReport,
};

constexpr const char* kProjectHeader = "x-request-project";
constexpr const char* kAuthorizationHeader = "authorization";
constexpr const char* kDefaultProject = "default";
// Used both as Impl's initial timeout and by NewClient when config.Timeout is 0.
constexpr uint64_t kDefaultTimeoutSeconds = 120;

// A plain error carrying its cause, for texts that embed another error's text.
common::Error Wrapped(const char* format, const common::Error& cause) {
  common::Error error = common::Errorf(format, cause.Error());
  // Keeps the whole cause so callers can still reach the original error behind the combined text.
  error.ERR = std::make_shared<const common::Error>(cause);
  return error;
}

// What the client logs about its settings: never the keys.
std::string ConfigText(const service::config::APIConfig& config) {
  // Builds a map-like text in the order config.Services iterates, with a space only between
  // entries. For example, services "a" and "b" give "map[a:{Metadata:…} b:{Metadata:…}]".
  std::string services = "map[";
  bool first = true;
  for (const auto& [name, service] : config.Services) {
    if (!first) services += ' ';
    first = false;
    services += name + ":{Metadata:" + internal::MapText(service.Metadata) + "}";
  }
  services += "]";
  // NewClient calls this after Timeout is defaulted, so a configured 0 is logged as 120.
  return common::Sprintf("{Metadata:%s Services:%s Type:%s ProjectId:%s Timeout:%d}",
                         internal::MapText(config.Metadata), services, config.Type,
                         config.ProjectId, config.Timeout);
}

// A service's own metadata wins only when it is non-empty. When the entry is missing or its
// metadata is empty, the global config.Metadata is the node filter. For example, Services["core"]
// with empty metadata falls back to config.Metadata.
StringMap MatchFor(const service::config::APIConfig& config, const std::string& service) {
  auto it = config.Services.find(service);
  if (it != config.Services.end() && !it->second.Metadata.empty()) return it->second.Metadata;
  return config.Metadata;
}

// Whether the caller set an access token of its own.
bool HasAuthorization(const std::vector<std::pair<std::string, std::string>>& metadata) {
  // Only the first "authorization" entry decides, and an empty value counts as not set.
  for (const auto& [key, value] : metadata) {
    if (key == kAuthorizationHeader) return !value.empty();
  }
  return false;
}

// Drops a successful result's value and keeps only the error, for methods that return a plain
// Status.
template <class T>
common::Status StatusOf(common::Result<T> result) {
  if (!result.ok()) return std::move(result).error();
  return common::OkStatus();
}

}  // namespace

// State shared by all calls. Only `closed` is atomic; the other members are set up in NewClient
// before the Client is handed out.
struct Client::Impl {
  service::config::APIConfig config;
  std::chrono::seconds timeout{kDefaultTimeoutSeconds};
  std::string config_text;
  // Members are destroyed in reverse order, so own_registry is declared before conns and outlives
  // the connections that hold a reference to *registry.
  std::unique_ptr<Registry> own_registry;
  // Points either at own_registry or at ClientOptions::registry; it is never null once NewClient
  // has set up the connections.
  Registry* registry = nullptr;
  TokenHolder tokens;
  // Indexed by ServiceIndex; NewClient pushes exactly one non-null entry per name.
  std::vector<std::unique_ptr<ServiceConn>> conns;  // in kServiceNames order
  // Set once by Close; exchange() makes any later Close a no-op.
  std::atomic<bool> closed{false};

  // `config` is declared before `tokens`, so it is copied from `c` before `c` is moved into the
  // token holder.
  Impl(service::config::APIConfig c, TokenHolder::Clock clock)
      : config(c), tokens(std::move(c), std::move(clock)) {}

  // The connection of a service, set up on first use ("获取客户端错误,%s" on failure).
  common::Result<ServiceConn*> Conn(ServiceIndex index) {
    ServiceConn* conn = conns[index].get();
    // Connects lazily whenever the connection reports it is not connected, logging with the same
    // settings text as at start.
    if (!conn->Connected()) {
      auto status = conn->Connect(config_text);
      if (!status.ok()) return Wrapped(kErrGetClient, status.error());
    }
    return conn;
  }

  // One unary call: picks an instance, sets the deadline, the headers and the credential, and
  // sends. Failures before an answer use `transport_format` with the transport's text.
  template <class StubT, class Req, class Resp>
  common::Status Call(ServiceConn& conn, const common::Context& ctx,
                      std::optional<std::string_view> project, bool with_credential,
                      std::unique_ptr<StubT> Stubs::*stub_member,
                      grpc::Status (StubT::*rpc)(grpc::ClientContext*, const Req&, Resp*),
                      const Req& request, Resp* response, const char* transport_format) {
    // The instance is chosen per call; a failure here is wrapped with the caller's format like any
    // transport failure.
    auto endpoint = conn.Pick(ctx);
    if (!endpoint.ok()) return Wrapped(transport_format, endpoint.error());
    // stub_member is a pointer to member that selects which stub of the chosen instance's Stubs to
    // use. A missing stub yields kErrGetClient with kErrNilClient.
    StubT* stub = ((*endpoint)->stubs.*stub_member).get();
    if (stub == nullptr) return common::Errorf(kErrGetClient, kErrNilClient);

    std::vector<std::pair<std::string, std::string>> metadata;
    // The project header is sent only when a project is given; the tenant token call passes
    // nullopt.
    if (project) metadata.emplace_back(kProjectHeader, std::string(*project));
    // `with_credential` is false for the token calls themselves, so fetching a token never needs a
    // token.
    if (with_credential && !HasAuthorization(metadata)) {
      auto token = tokens.Token();
      if (!token.ok()) {
        // A token failure is reported like a transport UNAUTHENTICATED status, so its text matches
        // other transport errors. The token error is kept as ERR.
        auto text = internal::StatusText(
            grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                         "transport: per-RPC creds failed due to error: " + token.error().Error()));
        auto error = common::Errorf(transport_format, text);
        error.ERR = std::make_shared<const common::Error>(token.error());
        return error;
      }
      metadata.emplace_back(kAuthorizationHeader, std::move(token).value());
    }

    // Held in a shared_ptr so the cancel hook can refer to it weakly.
    auto call = std::make_shared<grpc::ClientContext>();
    auto deadline = common::Context::Clock::now() + timeout;
    // The earlier deadline wins. For example, with a 120 s timeout and a caller deadline 5 s away,
    // the call gets 5 s.
    if (auto caller = ctx.Deadline(); caller && *caller < deadline) deadline = *caller;
    call->set_deadline(deadline);
    for (auto& [key, value] : metadata) call->AddMetadata(key, value);
    // The hook may outlive the call on the cancelling thread; it holds the call weakly.
    auto cancel_hook = ctx.OnCancel([weak = std::weak_ptr<grpc::ClientContext>(call)] {
      if (auto c = weak.lock()) c->TryCancel();
    });
    grpc::Status status;
    // An exception from the stub becomes an INTERNAL status, so it surfaces as a normal error
    // carrying its what() text.
    try {
      status = (stub->*rpc)(call.get(), request, response);
    } catch (const std::exception& e) {
      status = grpc::Status(grpc::StatusCode::INTERNAL, e.what());
    }
    // Only the transport status is checked here; the answer's own status field is judged by
    // CoreAnswer or FlowAnswer.
    if (!status.ok()) return common::Errorf(transport_format, internal::StatusText(status));
    return common::OkStatus();
  }

  // Project header of the core and flow calls.
  static std::string_view Project(std::string_view project) {
    // Core and flow calls send "default" for an empty project; Run and GetProjectToken bypass
    // this.
    return project.empty() ? std::string_view(kDefaultProject) : project;
  }

  // A core answer with status false: the remote `info` verbatim (never used as a format), or
  // "响应不成功, " and the detail.
  static common::Status CoreAnswer(const api::Response& response) {
    if (response.status()) return common::OkStatus();
    if (!response.info().empty()) return common::PlainError(response.info());
    return common::Errorf(kErrNotSuccess, response.detail());
  }

  // A flow-service answer with status false: the error record with the remote code.
  static common::Status FlowAnswer(const api::Response& response) {
    if (response.status()) return common::OkStatus();
    // The error carries 400, the remote code and the remote detail, with an empty object as
    // payload.
    return common::NewResponse(400, response.code(), common::EmptyObject(), kErrNotSuccess,
                               response.detail());
  }

  // An empty JsonOut means the caller wants no decoding. Otherwise the result text is decoded into
  // it, and a failure is wrapped with kErrDecodeResult.
  static common::Status Decode(const api::Response& response, const JsonOut& result) {
    if (result.empty()) return common::OkStatus();
    auto status = result.Decode(response.result());
    if (!status.ok()) return Wrapped(kErrDecodeResult, status.error());
    return common::OkStatus();
  }

  // The pattern of every core call whose argument checks have passed.
  template <class StubT, class Req>
  common::Result<std::string> CoreCall(ServiceConn& conn, const common::Context& ctx,
                                       std::string_view project,
                                       std::unique_ptr<StubT> Stubs::*stub_member,
                                       grpc::Status (StubT::*rpc)(grpc::ClientContext*, const Req&,
                                                                  api::Response*),
                                       const Req& request, const JsonOut& result) {
    // The steps run in order: transport, remote status, decode. Each one stops the call on
    // failure.
    api::Response response;
    SVC_RETURN_IF_ERROR(
        Call(conn, ctx, Project(project), true, stub_member, rpc, request, &response, kErrRequest));
    SVC_RETURN_IF_ERROR(CoreAnswer(response));
    SVC_RETURN_IF_ERROR(Decode(response, result));
    // The raw result text is moved out only after Decode has read it.
    return std::move(*response.mutable_result());
  }
};

// Private; only NewClient constructs a Client.
Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Safe alongside the handle's cleanup, because Close runs its body only once.
Client::~Client() { Close(); }

void Client::Close() {
  // exchange returns the previous value, so only the first caller closes; concurrent or later
  // calls return at once.
  if (impl_->closed.exchange(true)) return;
  for (auto& conn : impl_->conns) {
    auto status = conn->Close();
    // A close failure is logged and the loop goes on, so every connection gets its Close.
    if (!status.ok()) service::logger::Errorf(kLogCloseError, status.error().Error());
  }
}

// Linear search by service name; an unknown name gives an empty list instead of null.
InstanceListPtr Client::InstancesForTest(const std::string& service_name) const {
  for (const auto& conn : impl_->conns) {
    if (conn->name() == service_name) return conn->InstancesForTest();
  }
  return std::make_shared<InstanceList>();
}

common::Result<ClientHandle> NewClient(service::etcd::ClientSharedPtr etcd,
                                       service::config::APIConfig config, ClientOptions options) {
  // 0 means unset; it becomes the 120 s default before it is stored and logged.
  if (config.Timeout == 0) config.Timeout = kDefaultTimeoutSeconds;
  auto impl = std::make_unique<Client::Impl>(config, std::move(options.clock));
  impl->timeout = std::chrono::seconds(config.Timeout);
  impl->config_text = ConfigText(config);
  // A supplied registry takes precedence, and `etcd` is then not needed. Without one, a null etcd
  // client fails construction before any connection is made.
  if (options.registry != nullptr) {
    impl->registry = options.registry;
  } else {
    if (!etcd) return common::PlainError("platform client: etcd client is nil");
    impl->own_registry = std::make_unique<EtcdRegistry>(
        std::move(etcd),
        EtcdRegistrySettings{options.registry_prefix, options.watch_start_timeout});
    impl->registry = impl->own_registry.get();
  }
  // One connection per name, pushed in order, so conns[i] matches ServiceIndex i.
  for (const char* name : kServiceNames) {
    impl->conns.push_back(
        std::make_unique<ServiceConn>(name, MatchFor(config, name), *impl->registry));
  }
  // Built with new because the constructor is private to Client.
  std::unique_ptr<Client> client(new Client(std::move(impl)));
  for (auto& conn : client->impl_->conns) {
    auto status = conn->Connect(client->impl_->config_text);
    // Close runs over every connection, including those not yet connected, and marks the client
    // closed. The client is destroyed on return, and its destructor's Close does nothing.
    if (!status.ok()) {
      client->Close();
      return status.error();
    }
    // Set once core (index 1) is connected; spm (index 0) is already connected by then, so both
    // token calls have their connections.
    if (conn->name() == kServiceNames[kCore]) client->impl_->tokens.SetSource(client.get());
  }
  Client* raw = client.get();
  // The cleanup holds a raw pointer, so the Client in the handle must outlive any call to it.
  return ClientHandle{std::move(client), [raw] { raw->Close(); }};
}

// TokenSource

common::Result<TokenAnswer> Client::GetTenantToken(const std::string& ak, const std::string& sk) {
  // Goes to the spm user service with no project header and no credential.
  SVC_ASSIGN_OR_RETURN(ServiceConn * conn, impl_->Conn(kSpm));
  api::TokenRequest request;
  request.set_ak(ak);
  request.set_sk(sk);
  api::Response response;
  SVC_RETURN_IF_ERROR(impl_->Call(*conn, common::Context::Background(), std::nullopt, false,
                                  &Stubs::spm_user, &spm::UserService::StubInterface::GetToken,
                                  request, &response, kErrRequest));
  // A false status is not an error here; the answer's fields are passed back as received.
  return TokenAnswer{response.status(), response.info(), response.detail(), response.result()};
}

common::Result<TokenAnswer> Client::GetProjectToken(const std::string& project,
                                                    const std::string& ak, const std::string& sk) {
  // Goes to core with the project header exactly as given, not defaulted through Project.
  SVC_ASSIGN_OR_RETURN(ServiceConn * conn, impl_->Conn(kCore));
  api::TokenRequest request;
  request.set_ak(ak);
  request.set_sk(sk);
  api::Response response;
  SVC_RETURN_IF_ERROR(impl_->Call(*conn, common::Context::Background(), project, false,
                                  &Stubs::core_app, &core::AppService::StubInterface::GetToken,
                                  request, &response, kErrRequest));
  return TokenAnswer{response.status(), response.info(), response.detail(), response.result()};
}

// PlatformClient

common::Status Client::QueryUser(const common::Context& ctx, std::string_view project,
                                 const common::json::Value& query, JsonOut result) {
  // Marshals before connecting, so a bad query fails without touching the connection. The marshal
  // error is kept as the cause.
  auto bytes = common::json::Marshal(query);
  if (!bytes.ok()) return Wrapped(kErrMarshalQuery, bytes.error());
  SVC_ASSIGN_OR_RETURN(ServiceConn * conn, impl_->Conn(kCore));
  api::QueryRequest request;
  request.set_query(std::move(bytes).value());
  return StatusOf(impl_->CoreCall(*conn, ctx, project, &Stubs::core_user,
                                  &core::UserService::StubInterface::Query, request, result));
}

common::Result<std::string> Client::GetUser(const common::Context& ctx, std::string_view project,
                                            std::string_view id, JsonOut result) {
  // Argument checks come before Conn, so invalid input never triggers a lazy connect.
  if (id.empty()) return common::PlainError(kErrEmptyId);
  SVC_ASSIGN_OR_RETURN(ServiceConn * conn, impl_->Conn(kCore));
  api::GetOrDeleteRequest request;
  request.set_id(std::string(id));
  return impl_->CoreCall(*conn, ctx, project, &Stubs::core_user,
                         &core::UserService::StubInterface::Get, request, result);
}

common::Status Client::CreateLog(const common::Context& ctx, std::string_view project,
                                 const common::json::Value& data, JsonOut result) {
  // Only JSON null is rejected here.
  if (data.is_null()) return common::PlainError(kErrEmptyInsertData);
  SVC_ASSIGN_OR_RETURN(ServiceConn * conn, impl_->Conn(kCore));
  auto bytes = common::json::Marshal(data);
  // Unlike QueryUser, a marshal failure here gives a fixed error that carries no cause.
  if (!bytes.ok()) return common::PlainError(kErrMarshalInsertData);
  api::CreateRequest request;
  request.set_data(std::move(bytes).value());
  return StatusOf(impl_->CoreCall(*conn, ctx, project, &Stubs::core_log,
                                  &core::LogService::StubInterface::Create, request, result));
}

common::Result<std::string> Client::GetTableSchema(const common::Context& ctx,
                                                   std::string_view project, std::string_view id,
                                                   JsonOut result) {
  // The id is returned to the caller as raw result text through CoreCall.
  if (id.empty()) return common::PlainError(kErrEmptyId);
  SVC_ASSIGN_OR_RETURN(ServiceConn * conn, impl_->Conn(kCore));
  api::GetOrDeleteRequest request;
  request.set_id(std::string(id));
  return impl_->CoreCall(*conn, ctx, project, &Stubs::core_table_schema,
                         &core::TableSchemaService::StubInterface::Get, request, result);
}

common::Status Client::QueryTableSchemaDeviceByDriverAndGroup(const common::Context& ctx,
                                                              std::string_view project,
                                                              std::string_view driver_id,
                                                              std::string_view group_id,
                                                              JsonOut result) {
  // Only the group id is required; an empty driver id is sent as it is.
  if (group_id.empty()) return common::PlainError(kErrEmptyGroupId);
  SVC_ASSIGN_OR_RETURN(ServiceConn * conn, impl_->Conn(kCore));
  core::GetDeviceRequest request;
  request.set_driver(std::string(driver_id));
  request.set_group(std::string(group_id));
  return StatusOf(impl_->CoreCall(
      *conn, ctx, project, &Stubs::core_table_schema,
      &core::TableSchemaService::StubInterface::QueryDeviceByDriverAndGroup, request, result));
}

common::Status Client::QueryTableData(const common::Context& ctx, std::string_view project,
                                      std::string_view table, const common::json::Value& query,
                                      JsonOut result) {
  // Checks come first, then the connection, then marshalling the query (with its error kept as
  // cause).
  if (table.empty()) return common::PlainError(kErrEmptyTable);
  SVC_ASSIGN_OR_RETURN(ServiceConn * conn, impl_->Conn(kCore));
  auto bytes = common::json::Marshal(query);
  if (!bytes.ok()) return Wrapped(kErrMarshalQuery, bytes.error());
  core::QueryDataRequest request;
  request.set_table(std::string(table));
  request.set_query(std::move(bytes).value());
  return StatusOf(impl_->CoreCall(*conn, ctx, project, &Stubs::core_table_data,
                                  &core::TableDataService::StubInterface::Query, request, result));
}

common::Status Client::QueryTableDataByTableId(const common::Context& ctx, std::string_view project,
                                               std::string_view table_id,
                                               const common::json::Value& query, JsonOut result) {
  // An empty table id reports kErrEmptyRecordId. The id travels in the request's table field.
  if (table_id.empty()) return common::PlainError(kErrEmptyRecordId);
  SVC_ASSIGN_OR_RETURN(ServiceConn * conn, impl_->Conn(kCore));
  auto bytes = common::json::Marshal(query);
  if (!bytes.ok()) return Wrapped(kErrMarshalQuery, bytes.error());
  core::QueryDataRequest request;
  request.set_table(std::string(table_id));
  request.set_query(std::move(bytes).value());
  return StatusOf(impl_->CoreCall(*conn, ctx, project, &Stubs::core_table_data,
                                  &core::TableDataService::StubInterface::QueryByTableId, request,
                                  result));
}

common::Result<std::string> Client::GetTableData(const common::Context& ctx,
                                                 std::string_view project, std::string_view table,
                                                 std::string_view id, JsonOut result) {
  // The table is checked before the id, so with both empty the error is kErrEmptyTable.
  if (table.empty()) return common::PlainError(kErrEmptyTable);
  if (id.empty()) return common::PlainError(kErrEmptyId);
  SVC_ASSIGN_OR_RETURN(ServiceConn * conn, impl_->Conn(kCore));
  core::GetOrDeleteDataRequest request;
  request.set_table(std::string(table));
  request.set_id(std::string(id));
  return impl_->CoreCall(*conn, ctx, project, &Stubs::core_table_data,
                         &core::TableDataService::StubInterface::Get, request, result);
}

common::Status Client::UpdateTableData(const common::Context& ctx, std::string_view project,
                                       std::string_view table, std::string_view id,
                                       const common::json::Value& data, JsonOut result) {
  // The checks run table, data, id, and the first failure decides the error. For example, an empty
  // table with null data gives kErrEmptyTable.
  if (table.empty()) return common::PlainError(kErrEmptyTable);
  if (data.is_null()) return common::PlainError(kErrEmptyUpdateData);
  if (id.empty()) return common::PlainError(kErrEmptyId);
  SVC_ASSIGN_OR_RETURN(ServiceConn * conn, impl_->Conn(kCore));
  auto bytes = common::json::Marshal(data);
  // A marshal failure gives the fixed update-data error, with no cause.
  if (!bytes.ok()) return common::PlainError(kErrMarshalUpdateData);
  core::UpdateDataRequest request;
  request.set_table(std::string(table));
  request.set_id(std::string(id));
  request.set_data(std::move(bytes).value());
  return StatusOf(impl_->CoreCall(*conn, ctx, project, &Stubs::core_table_data,
                                  &core::TableDataService::StubInterface::Update, request, result));
}

// The result is decoded into `result`; the raw text is dropped by StatusOf.
common::Status Client::GetDept(const common::Context& ctx, std::string_view project,
                               std::string_view id, JsonOut result) {
  if (id.empty()) return common::PlainError(kErrEmptyId);
  SVC_ASSIGN_OR_RETURN(ServiceConn * conn, impl_->Conn(kCore));
  api::GetOrDeleteRequest request;
  request.set_id(std::string(id));
  return StatusOf(impl_->CoreCall(*conn, ctx, project, &Stubs::core_dept,
                                  &core::DeptService::StubInterface::Get, request, result));
}

// Same pattern as GetDept, against the system-variable service.
common::Status Client::GetSystemVariable(const common::Context& ctx, std::string_view project,
                                         std::string_view id, JsonOut result) {
  if (id.empty()) return common::PlainError(kErrEmptyId);
  SVC_ASSIGN_OR_RETURN(ServiceConn * conn, impl_->Conn(kCore));
  api::GetOrDeleteRequest request;
  request.set_id(std::string(id));
  return StatusOf(impl_->CoreCall(*conn, ctx, project, &Stubs::core_system_variable,
                                  &core::SystemVariableService::StubInterface::Get, request,
                                  result));
}

// Flow calls bypass CoreCall: a false status becomes FlowAnswer's coded error instead of the info
// text.
common::Result<int64_t> Client::QueryFlow(const common::Context& ctx, std::string_view project,
                                          const common::json::Value& query, JsonOut result) {
  auto bytes = common::json::Marshal(query);
  if (!bytes.ok()) return Wrapped(kErrMarshalQuery, bytes.error());
  SVC_ASSIGN_OR_RETURN(ServiceConn * conn, impl_->Conn(kFlow));
  api::QueryRequest request;
  request.set_query(std::move(bytes).value());
  api::Response response;
  SVC_RETURN_IF_ERROR(impl_->Call(*conn, ctx, Impl::Project(project), true, &Stubs::flow,
                                  &flow::FlowService::StubInterface::Query, request, &response,
                                  kErrRequest));
  SVC_RETURN_IF_ERROR(Impl::FlowAnswer(response));
  SVC_RETURN_IF_ERROR(Impl::Decode(response, result));
  // The answer's count field is returned after the result is decoded.
  return response.count();
}

common::Status Client::UpdateFlow(const common::Context& ctx, std::string_view project,
                                  std::string_view id, const common::json::Value& data,
                                  JsonOut result) {
  // The id is checked before the data; both checks come before the connection.
  if (id.empty()) return common::PlainError(kErrEmptyId);
  if (data.is_null()) return common::PlainError(kErrEmptyUpdateData);
  SVC_ASSIGN_OR_RETURN(ServiceConn * conn, impl_->Conn(kFlow));
  auto bytes = common::json::Marshal(data);
  if (!bytes.ok()) return common::PlainError(kErrMarshalFlowUpdate);
  api::UpdateRequest request;
  request.set_id(std::string(id));
  request.set_data(std::move(bytes).value());
  api::Response response;
  SVC_RETURN_IF_ERROR(impl_->Call(*conn, ctx, Impl::Project(project), true, &Stubs::flow,
                                  &flow::FlowService::StubInterface::Update, request, &response,
                                  kErrRequest));
  SVC_RETURN_IF_ERROR(Impl::FlowAnswer(response));
  // Decode's status is the method's result; there is no raw text to return.
  return Impl::Decode(response, result);
}

common::Result<RunResult> Client::Run(const common::Context& ctx, std::string_view project,
                                      std::string_view config, std::string_view element,
                                      const common::json::Value& variables) {
  // The variables are marshalled before connecting; a failure keeps its cause under
  // kErrMarshalVariables.
  auto bytes = common::json::Marshal(variables);
  if (!bytes.ok()) return Wrapped(kErrMarshalVariables, bytes.error());
  SVC_ASSIGN_OR_RETURN(ServiceConn * conn, impl_->Conn(kFlowEngine));
  engine::RunRequest request;
  // The project goes unchanged into both the request body and the header, so an empty project
  // stays empty.
  request.set_projectid(std::string(project));
  request.set_config(std::string(config));
  request.set_element(std::string(element));
  request.set_variables(std::move(bytes).value());
  engine::RunResponse response;
  // Failures use kErrRunFlow instead of kErrRequest. The engine's answer has no status field to
  // check here.
  SVC_RETURN_IF_ERROR(impl_->Call(*conn, ctx, project, true, &Stubs::engine,
                                  &engine::EngineService::StubInterface::Run, request, &response,
                                  kErrRunFlow));
  return RunResult{response.job()};
}

}  // namespace platform
