#pragma once

// The HTTP message catalogue: picks each request's language and lets ResError localise the
// messages of error answers by their business code.

#include <memory>
#include <string>

#include "common/result.h"
#include "service/http/router.h"
#include "service/i18n/catalogue.h"

namespace service::http {

// Loads the catalogues of `locale_dir` (a bad file name or an unreadable folder fails) and
// returns the middleware that installs them for every request.
common::Result<Handler> I18nLocalize(const std::string& locale_dir);

// The same over catalogues already loaded (shared with the caller).
Handler I18nLocalize(std::shared_ptr<const i18n::Catalogues> catalogues);

}  // namespace service::http
