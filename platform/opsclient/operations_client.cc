/*
 * Signs and sends the calls to the operations backend over libcurl and maps their failures to
 * business codes. Each public method builds a path and an extra query, then calls Exchange.
 * Exchange signs the plain text with Sign, appends the plain text and the signature to the query,
 * and sends through Perform on a new curl handle. It returns a 200-204 answer, which the method
 * decodes with DecodeOrEmpty, or it turns the failure into an error carrying the codes of that
 * kind of call. Calls share only the settings and the one-time global libcurl initialisation.
 */
#include "platform/opsclient/operations_client.h"

#include <curl/curl.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <utility>

namespace platform::ops {

namespace {

// The codes of one kind of call; a request code of 0 returns the transport error itself.
struct Codes {
  int sign;
  int request;
  int bad_error_body;
  int backend;
};
// The package calls wrap transport failures in kCodeDriverRequest, while the service and removal
// calls pass Perform's error through unwrapped.
constexpr Codes kDriverCodes{kCodeDriverSign, kCodeDriverRequest, kCodeDriverBadErrorBody,
                             kCodeDriverBackend};
constexpr Codes kServiceCodes{kCodeServiceSign, 0, kCodeServiceBadErrorBody, kCodeServiceBackend};
constexpr Codes kRemoveCodes{kCodeRemoveSign, 0, kCodeRemoveBadErrorBody, kCodeRemoveBackend};

// Every wrapped error carries HTTP status 400, the given business code and an empty object. The
// cause's text goes in as an argument to "%s", so a '%' inside it is never read as a format.
common::Error Wrap(const common::Error& cause, int code) {
  return common::WrapResponseWithField(cause, 400, "", code, common::EmptyObject(), "%s",
                                       cause.Error());
}

// Appends the text of the oldest queued OpenSSL error, if there is one. It then clears the whole
// queue so that a later failure does not report this one.
std::string OpenSslError(const char* what) {
  std::string text = what;
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

// Percent-encoding of a query value or path segment: everything but RFC 3986's unreserved
// characters, so ids cannot add path segments or query parameters.
std::string Escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reserves the worst case of three output bytes for each input byte.
  out.reserve(text.size() * 3);
  // Iterating as unsigned char keeps c >> 4 within kHex for bytes above 0x7F. For example, a space
  // becomes %20 and '/' becomes %2F.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// This is the libcurl write callback. It appends size*count bytes to the string given as WRITEDATA
// and returns that count, because a smaller return makes libcurl abort the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One request with a fresh handle. An error is the transport's failure text.
// `shown` is the URL without its query, for the error text: the signature is a credential.
common::Result<HttpAnswer> Perform(const std::string& method, const std::string& url,
                                   const std::string& shown, const std::string* body,
                                   std::chrono::milliseconds timeout) {
  // curl_global_init is not thread-safe, so it runs once per process, on the first Perform.
  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // The handle is freed on every return path, including the early error returns.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return common::PlainError("http client: cannot create a handle");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                      &curl_slist_free_all);
  HttpAnswer answer;
  // libcurl writes its detailed failure text here during curl_easy_perform.
  char error[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // NOSIGNAL stops libcurl from using signals for its timeouts, which matters because calls may
  // run on several threads at once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  // Only POST carries a body, sent as JSON, so body must be non-null for POST. DELETE is set
  // through CUSTOMREQUEST, and GET is libcurl's default.
  if (method == "POST") {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // POSTFIELDS points into the caller's string, which stays alive until perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // The error buffer's text is preferred, with the generic text for the code as the fallback.
    std::string text = error[0] != '\0' ? error : curl_easy_strerror(rc);
    return common::PlainError(method + " \"" + shown + "\": " + text);
  }
  // Any HTTP status, 4xx and 5xx included, counts as a completed request here; Exchange judges the
  // status.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace

namespace {

// One signed call: signs, sends and turns a failed answer into the error of `codes`. A success
// answer (200-204) is returned for the caller to decode.
common::Result<HttpAnswer> Exchange(const OperationSettings& settings, const Codes& codes,
                                    const std::string& method, const std::string& path,
                                    const std::string& extra_query, const std::string* body) {
  // Each call signs anew, so a key problem surfaces as the sign code of that kind of call.
  auto signature = Sign(settings.private_key, settings.plain_text);
  if (!signature.ok()) return Wrap(signature.error(), codes.sign);

  // shown has no query, so the signature never appears in a transport error's text.
  std::string shown = BaseUrl(settings) + path;
  // Both values are escaped; for example, a plain text "a b" is sent as plainText=a%20b.
  // extra_query must start with '&'.
  std::string url = shown + "?plainText=" + Escape(settings.plain_text) +
                    "&signature=" + Escape(*signature) + extra_query;
  auto answer = Perform(method, url, shown, body, settings.timeout);
  if (!answer.ok()) {
    if (codes.request == 0) return answer.error();
    return Wrap(answer.error(), codes.request);
  }
  // Only 200 through 204 count as success; for example, a 206 or a 302 goes on to error-body
  // decoding.
  if (answer->status >= 200 && answer->status <= 204) return answer;

  ErrorResult error;
  // A body that is not a JSON ErrorResult yields the bad_error_body code. A decodable one yields
  // the backend code with its message.
  auto decoded = common::json::Unmarshal(answer->body, error);
  if (!decoded.ok()) return Wrap(decoded.error(), codes.bad_error_body);
  // The backend's message reaches the caller as it is, never as a format.
  return common::MakeResponse(400, "", codes.backend, common::EmptyObject(), error.Error.Message);
}

// A success body decodes into the record when it can; otherwise the record stays empty.
template <class T>
T DecodeOrEmpty(const std::string& body) {
  // A failed Unmarshal returns a fresh T, so fields that were partly filled before the failure are
  // discarded.
  T record{};
  if (!common::json::Unmarshal(body, record).ok()) return T{};
  return record;
}

}  // namespace

HttpOperationsClient::HttpOperationsClient(OperationSettings settings)
    : settings_(std::move(settings)) {}

common::Result<DriverList> HttpOperationsClient::Query(std::string_view project_id) {
  // The project id is escaped, so a value such as "a&b" cannot add a query parameter.
  SVC_ASSIGN_OR_RETURN(auto answer, Exchange(settings_, kDriverCodes, "GET", "/api/backend/driver",
                                             "&projectId=" + Escape(project_id), nullptr));
  DriverList list;
  list.drivers = DecodeOrEmpty<std::vector<DriverInfo>>(answer.body);
  // count is the number of decoded entries, which is 0 when the body does not decode.
  list.count = static_cast<int64_t>(list.drivers.size());
  return list;
}

common::Result<InstallInfo> HttpOperationsClient::GetInstallInfo(std::string_view id) {
  SVC_ASSIGN_OR_RETURN(auto answer,
                       Exchange(settings_, kDriverCodes, "GET",
                                "/api/backend/installInfo/" + Escape(id), "", nullptr));
  return DecodeOrEmpty<InstallInfo>(answer.body);
}

common::Result<std::string> HttpOperationsClient::Install(const DriverInstallParam& param) {
  // An empty instance id returns a 400 before anything is signed or sent.
  if (param.InstanceId.empty())
    return common::New400Response(kCodeEmptyInstanceId, kErrEmptyInstanceId);
  std::string body = common::json::EncodeValue(param);
  SVC_ASSIGN_OR_RETURN(auto answer, Exchange(settings_, kDriverCodes, "POST",
                                             "/api/backend/driver/install", "", &body));
  // The id is empty when the body lacks one or is not JSON.
  return DecodeOrEmpty<IDResult>(answer.body).Id;
}

common::Result<ServiceInfo> HttpOperationsClient::GetServiceInfo() {
  SVC_ASSIGN_OR_RETURN(
      auto answer, Exchange(settings_, kServiceCodes, "GET", "/api/backend/service", "", nullptr));
  return DecodeOrEmpty<ServiceInfo>(answer.body);
}

common::Status HttpOperationsClient::RemoveDeployment(std::string_view project_id,
                                                      std::string_view instance_id,
                                                      std::string_view driver_type) {
  // This is the docker/k3s form of DeploymentName, escaped as a single path segment. For example,
  // "p1", "i2", "modbus" give /api/backend/driver/p1-i2-modbus.
  std::string name =
      std::string(project_id) + "-" + std::string(instance_id) + "-" + std::string(driver_type);
  auto answer = Exchange(settings_, kRemoveCodes, "DELETE", "/api/backend/driver/" + Escape(name),
                         "", nullptr);
  // Only success or failure matters; the answer's body is ignored.
  if (!answer.ok()) return std::move(answer).error();
  return common::OkStatus();
}

std::string BaseUrl(const OperationSettings& settings) {
  std::string scheme = settings.schema.empty() ? "http" : settings.schema;
  std::string host = settings.host.empty() ? settings.default_host : settings.host;
  return scheme + "://" + host;
}

common::Result<std::string> Sign(std::string_view private_key_pem, std::string_view plain_text) {
  // The decoder fills raw_key; the key is owned by the unique_ptr from its creation onward.
  EVP_PKEY* raw_key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&raw_key, "PEM", "type-specific", "RSA",
                                    OSSL_KEYMGMT_SELECT_PRIVATE_KEY, nullptr, nullptr),
      &OSSL_DECODER_CTX_free);
  if (!decoder) return common::PlainError(OpenSslError("rsa key decoder"));
  const auto* data = reinterpret_cast<const unsigned char*>(private_key_pem.data());
  size_t size = private_key_pem.size();
  // An empty key is rejected before decoding. The raw_key check also covers a decode that reports
  // success without producing a key.
  if (private_key_pem.empty() || OSSL_DECODER_from_data(decoder.get(), &data, &size) != 1 ||
      raw_key == nullptr) {
    return common::PlainError(OpenSslError("private key is not a PEM PKCS#1 RSA key"));
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw_key, &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t length = 0;
  const auto* text = reinterpret_cast<const unsigned char*>(plain_text.data());
  // The first EVP_DigestSign, called with a null output, only reports the maximum signature
  // length.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha512(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &length, text, plain_text.size()) != 1) {
    return common::PlainError(OpenSslError("rsa sign"));
  }
  std::string signature(length, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, text,
                     plain_text.size()) != 1) {
    return common::PlainError(OpenSslError("rsa sign"));
  }
  // The string is shrunk to the length actually written by the second call.
  signature.resize(length);
  return signature;
}

// docker and k3s give "<project>-<instance>-<type>", windows gives "<instance>-<type>", and any
// other environment uses instance_name as given. For example, ("windows", "p1", "i2", "modbus",
// "x") gives "i2-modbus".
std::string DeploymentName(std::string_view run_env, std::string_view project_id,
                           std::string_view instance_id, std::string_view driver_type,
                           std::string_view instance_name) {
  if (run_env == "docker" || run_env == "k3s") {
    return std::string(project_id) + "-" + std::string(instance_id) + "-" +
           std::string(driver_type);
  }
  if (run_env == "windows") return std::string(instance_id) + "-" + std::string(driver_type);
  return std::string(instance_name);
}

}  // namespace platform::ops
