// The dev service's page: one HTML file with its styles and script, built
// into the program from devservice/page/index.html.
#pragma once

#include <string_view>

namespace scribelet::devservice {

std::string_view pageHtml();

}  // namespace scribelet::devservice
