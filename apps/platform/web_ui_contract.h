// What the desktop shell and the Safari extension share with the
// organizer's web UI: the pages they load, the handlers a page posts to,
// the functions they call in the page and the pseudo hosts of the command
// URLs. Any web UI that keeps these names works with the front ends;
// docs/web-ui-contract.md tells the same for the web UI's authors.
#pragma once

#include <cstdint>
#include <string_view>

namespace orvane::web_ui {

// The web UI is served on this port of the loopback address.
constexpr uint16_t port = 1200;

// Pages the front ends load (after "http://127.0.0.1:1200" or
// "http://localhost:1200").
constexpr std::string_view start_page = "/start/";
constexpr std::string_view loader_page = "/start/loader.php?encodeNeeded=1";
constexpr std::string_view imported_page = "/html/GetImported.php";
constexpr std::string_view capture_page = "/extension/popover/";

// Script-message handlers of the shell's web views.
constexpr std::string_view frontend_handler = "frontendHandler";
constexpr std::string_view window_title_handler = "windowTitleUpdate";
// The "message" entries of frontendHandler.
constexpr std::string_view start_printing = "startPrinting";
constexpr std::string_view request_calendar_access = "requestCalendarAccess";

// Calls the front ends evaluate in the page.
constexpr std::string_view save_changes_call =
    "if(typeof application.saveChangesBeforeTermination == 'function') application.saveChangesBeforeTermination();";
constexpr std::string_view day_change_call =
    "if(typeof application.detectDayChange == 'function') application.detectDayChange();";
constexpr std::string_view handle_url_function = "application.handleOrvaneURL";
constexpr std::string_view user_file_requested_call = "userFileRequested();";
constexpr std::string_view imported_call = "GetImported();";
constexpr std::string_view upload_complete_call = "UploadComplete();";
constexpr std::string_view upload_cancel_call = "UploadCancel();";
constexpr std::string_view print_screen_call = "printScreen();";
constexpr std::string_view set_page_info_function = "application.setCurrentPageInfo";

// Pseudo hosts of the command URLs: "http://" HOST "/..." is never
// resolved, the shell takes every navigation to it as a command.
constexpr std::string_view create_database_host = "orvane-create-database";
constexpr std::string_view open_database_host = "orvane-open-database";
constexpr std::string_view request_file_host = "orvane-request-file";
constexpr std::string_view upload_host = "orvane-ftp-upload";
constexpr std::string_view open_local_host = "orvane-open-local";
constexpr std::string_view quick_look_host = "orvane-quick-look";
// The badge command: this prefix, one separator character, the label.
constexpr std::string_view badge_link = "orvane://updateBadgeNumber";

}  // namespace orvane::web_ui
