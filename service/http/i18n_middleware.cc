/*
 * Adapts the loaded catalogues to the request context's Localizer interface and installs it for
 * each request. The language is chosen by ChooseLanguage, which is given the lang query parameter,
 * the x-request-locale header and Accept-Language in that order.
 */
#include "service/http/i18n_middleware.h"

#include <nlohmann/json.hpp>

namespace service::http {

namespace {

class CatalogueLocalizer : public Localizer {
 public:
  explicit CatalogueLocalizer(std::shared_ptr<const i18n::Catalogues> catalogues)
      : catalogues_(std::move(catalogues)) {}

  // Localizer
  std::optional<std::string> Localize(std::string_view language, int code,
                                      const nlohmann::json* data) const override {
    static const nlohmann::json kEmpty = nlohmann::json::object();
    // A null data pointer is looked up as an empty JSON object, which is built only once.
    return catalogues_->Lookup(language, code, data != nullptr ? *data : kEmpty);
  }

  const i18n::Catalogues& catalogues() const { return *catalogues_; }

 private:
  std::shared_ptr<const i18n::Catalogues> catalogues_;
};

}  // namespace

Handler I18nLocalize(std::shared_ptr<const i18n::Catalogues> catalogues) {
  auto localizer = std::make_shared<CatalogueLocalizer>(std::move(catalogues));
  return [localizer](Ctx& c) {
    // The context receives only a raw pointer. The shared_ptr captured by the handler keeps the
    // localizer alive for as long as the handler exists.
    c.SetLocalizer(localizer.get(),
                   localizer->catalogues().ChooseLanguage(c.Query("lang"), c.Header("x-request-locale"),
                                                          c.Header("Accept-Language")));
    c.Next();
  };
}

common::Result<Handler> I18nLocalize(const std::string& locale_dir) {
  SVC_ASSIGN_OR_RETURN(auto catalogues, i18n::LoadCatalogues(locale_dir));
  return I18nLocalize(std::make_shared<const i18n::Catalogues>(std::move(catalogues)));
}

}  // namespace service::http
