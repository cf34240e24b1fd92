#include "apps/shell/menu_commands.h"

#include <algorithm>
#include <iterator>

namespace orvane {

namespace {

using enum menu_action;

constexpr menu_command commands[] = {
    {1, evaluate, "Goto(4);", ""},
    {2, evaluate, "Goto(0);", ""},
    {3, evaluate, "Goto(1);", ""},
    {4, evaluate, "Goto(2);", ""},
    {5, evaluate, "Goto(3);", ""},
    {6, evaluate, "Goto(7);", ""},
    {7, open_help, "", ""},
    {8, open_getting_started, "", ""},
    {9, open_whats_new, "", ""},
    {10, evaluate, "ShowAbout();", ""},
    {11, evaluate, "NewTopic();", ""},
    {12, evaluate, "NewProfile();", ""},
    {13, evaluate, "NewInboxTask();", ""},
    {14, evaluate, "newItemFromMenu('Note');", ""},
    {15, evaluate, "ShowAbout();", ""},
    {16, evaluate, "checkForUpdates();", ""},
    {17, evaluate, "NewCollection();", ""},
    {21, load_start_page, "", ""},
    {22, open_database_panel, "", ""},
    {31, evaluate, "FocusOnSearch();", ""},
    {32, evaluate, "GoBack();", ""},
    {33, new_database_panel, "", ""},
    {34, evaluate, "Dashboard_pinCurrentContainer();", ""},
    {35, evaluate, "smartCollections_refreshAll();", "SmartCollections Refresh All"},
    {36, evaluate, "application.toggleLockoutOverlay();", ""},
    {37, evaluate, "application.toggleForecastOverlay();", ""},
    {38, evaluate, "toggleToolbar();", ""},
    {39, evaluate, "application.toggleDistractionFreeMode();", ""},
    {40, open_helper, "", ""},
    {42, evaluate, "printScreen();", ""},
    {71, evaluate, "external_ContactOrvane();", ""},
    {72, evaluate, "external_NewFeatureRequest();", ""},
    {73, open_logs_folder, "", ""},
    {74, reinstall, "", ""},
    {75, evaluate, "application.toggleKeyboardShortcutLists();", ""},
    {76, evaluate, "Preferences_enableTroubleshootingMode();", ""},
    {331, evaluate, "dataViewManager.toggleFold('expand');", ""},
    {332, evaluate, "dataViewManager.toggleFold('fold');", ""},
    {351, evaluate, "showCleanUpPanel();", ""},
    {export_pdf_menu_tag, export_pdf, "", ""},
    {export_pdf_image_menu_tag, export_pdf_image, "", ""},
};

}  // namespace

menu_command menu_command_for_tag(int tag) {
  auto found = std::find_if(std::begin(commands), std::end(commands), [tag](const menu_command& c) { return c.tag == tag; });
  return found == std::end(commands) ? menu_command{tag, unknown, "", ""} : *found;
}

std::vector<menu> shell_menus() {
  return {
      {"Orvane",
       {{"About Orvane", 10, ""},
        {"Check for Updates...", 16, ""},
        {"", 0, ""},
        {"Open Orvane Helper", 40, ""},
        {"Install Backend Component Again", 74, ""},
        {"", 0, ""},
        {"Quit Orvane", quit_menu_tag, "<Primary>q"}}},
      {"File",
       {{"New Topic", 11, "<Primary>t"},
        {"New Profile", 12, ""},
        {"New Inbox Task", 13, "<Primary>n"},
        {"New Note", 14, ""},
        {"New Collection", 17, ""},
        {"", 0, ""},
        {"Open Database...", 22, "<Primary>o"},
        {"New Database...", 33, ""},
        {"", 0, ""},
        {"Print", 42, "<Primary>p"},
        {"Export as PDF...", export_pdf_menu_tag, ""},
        {"Export Page Image as PDF...", export_pdf_image_menu_tag, ""}}},
      {"View",
       {{"Dashboard", 1, "<Primary>1"},
        {"Inbox", 2, "<Primary>2"},
        {"Topics", 3, "<Primary>3"},
        {"Profiles", 4, "<Primary>4"},
        {"Collections", 5, "<Primary>5"},
        {"Calendar", 6, "<Primary>6"},
        {"", 0, ""},
        {"Search", 31, "<Primary>f"},
        {"Back", 32, "<Primary>bracketleft"},
        {"Pin to Dashboard", 34, ""},
        {"Refresh Smart Collections", 35, ""},
        {"Expand All", 331, ""},
        {"Fold All", 332, ""},
        {"", 0, ""},
        {"Lockout Overlay", 36, ""},
        {"Forecast Overlay", 37, ""},
        {"Toolbar", 38, ""},
        {"Distraction-Free Mode", 39, ""},
        {"Keyboard Shortcuts", 75, ""},
        {"Clean Up...", 351, ""},
        {"", 0, ""},
        {"Start Page", 21, ""}}},
      {"Help",
       {{"Orvane Help", 7, ""},
        {"Getting Started", 8, ""},
        {"What's New", 9, ""},
        {"", 0, ""},
        {"Contact Orvane", 71, ""},
        {"Request a Feature", 72, ""},
        {"Show Logs", 73, ""},
        {"Troubleshooting Mode", 76, ""}}},
  };
}

}  // namespace orvane
