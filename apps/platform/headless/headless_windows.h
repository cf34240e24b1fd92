// The headless desktop's services for the shell's windows, apart from the
// rest of the headless platform: panels with a text field, progress
// sheets, printing, the preview panel, the network and background work.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "apps/platform/headless/headless_platform.h"

namespace orvane {

int run_alert_with_text_field(headless_platform& desktop, const alert& a, std::string& text);
std::unique_ptr<progress_sheet> begin_progress_sheet(headless_platform& desktop, window* parent,
                                                     std::function<void()> cancelled);

}  // namespace orvane
