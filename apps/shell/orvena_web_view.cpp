#include "apps/shell/orvena_web_view.h"

#include "apps/platform/platform.h"

namespace orvane {

OrvenaWebView::OrvenaWebView(platform& desktop, const web_view_configuration& configuration, const rect& frame)
    : desktop_(desktop), view_(desktop.create_web_view(configuration, frame)) {}

void OrvenaWebView::awakeFromNib(const std::string& home_folder) {
  pathTool_ = std::make_unique<QXPathTools>(desktop_, home_folder);
}

}  // namespace orvane
