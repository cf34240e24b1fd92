/*
 * Offers the standard and configured formats on the first load only, then runs the dropdown's own
 * load.
 */
#include "console/logformats.h"

#include "console/dico.h"

void vorna_wcustomlogformats::load(const vorna_widget_arguments* arguments) {
  if (!loaded) {
    add_option(".common", vorna_dico_translate("@common_log_format", nullptr));
    add_option(".combined", vorna_dico_translate("@combined_log_format", nullptr));
    // The first index without a name ends the list, so formats after a gap are not offered.
    for (uint32_t i = 0;; ++i) {
      bool present = false;
      std::string name =
          vorna_widget_conf_text("root/server/log/formats/format@" + std::to_string(i) + "/name", &present);
      if (!present) break;
      add_option(name, name);
    }
  }
  vorna_wdropdown::load(arguments);
}
