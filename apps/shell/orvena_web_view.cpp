#include "apps/shell/orvena_web_view.h"


#include "apps/platform/platform.h"
#include "apps/platform/web_ui_contract.h"
#include "apps/shell/drop_import.h"
#include "apps/shell/settings_files.h"
#include "apps/shell/vcard_person.h"

namespace orvane {

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string text = "(";
  for (size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + items[i];
  return text + ")";
}

bool offers_files(const dragging_info& drag) { return !drag.file_names.empty(); }

void copy_task(platform& desktop, const std::string& home, const std::vector<std::string>& files) {
  desktop.log("Getting ready to copy");
  QXPathTools paths(desktop, home);
  std::string destination = paths.draggedFilePath();
  desktop.log("Copy File Destination --- " + destination);
  make_folders(destination);
  copy_files_into(destination, files, [&desktop](const std::string& line) { desktop.log(line); });
}

}  // namespace

OrvenaWebView::OrvenaWebView(platform& desktop, const web_view_configuration& configuration, const rect& frame)
    : desktop_(desktop), view_(desktop.create_web_view(configuration, frame)) {
  view_->set_drop_target(this);
  view_->set_key_equivalent_observer([this](const std::string& characters) { performKeyEquivalent(characters); });
}

OrvenaWebView::~OrvenaWebView() {
  view_->set_drop_target(nullptr);
  view_->set_key_equivalent_observer(nullptr);
}

void OrvenaWebView::awakeFromNib(const std::string& home_folder) {
  home_ = home_folder;
  pathTool_ = std::make_unique<QXPathTools>(desktop_, home_folder);
}

void OrvenaWebView::log(const std::string& line) { desktop_.log(line); }

void OrvenaWebView::performKeyEquivalent(const std::string& characters) {
  log("Keypress event captured B -_> " + characters);
}

// The rows both feedbacks end with.
drag_operation OrvenaWebView::card_link_or_promise(const dragging_info& drag) {
  if (drag.vcard && drag.allowed.copy) return drag_operation::copy;
  if (drag.url) {
    log("URL: '" + *drag.url + "'");
    return drag_operation::link;
  }
  if (drag.file_promises) {
    log("File promise received.");
    return drag_operation::copy;
  }
  return drag_operation::none;
}

// The first row that matches decides; the Option key asks for a link.
drag_operation OrvenaWebView::dragging_entered(const dragging_info& drag) {
  log("Start -_> Dragging");
  log("pBoard --- " + joined(drag.types));
  const drag_operations& m = drag.allowed;
  if (drag.option_key) return drag_operation::link;
  if (drag.text && m.link) return drag_operation::copy;
  if (offers_files(drag) && m.link) return drag_operation::link;
  if (offers_files(drag) && m.copy) return drag_operation::copy;
  return card_link_or_promise(drag);
}

drag_operation OrvenaWebView::dragging_updated(const dragging_info& drag) {
  const drag_operations& m = drag.allowed;
  if (drag.text && m.copy) return drag_operation::copy;
  if (offers_files(drag) && (m.copy || m.link)) return m.link ? drag_operation::copy : drag_operation::link;
  return card_link_or_promise(drag);
}

// A drag out of a web page of the application is the page's own and is
// not imported: WebHTMLView on the Mac, WebKitWebView on GTK.
bool OrvenaWebView::prepare_for_drag_operation(const dragging_info& drag) {
  log("[[sender draggingSource] className] - [" + drag.source_class + "]");
  return drag.source_class != "WebHTMLView" && drag.source_class != "WebKitWebView";
}

bool OrvenaWebView::perform_drag_operation(const dragging_info& drag) {
  pathTool_ = std::make_unique<QXPathTools>(desktop_, home_);
  log("performDragOperation starts now");
  bool option = drag.option_key;
  if (option) log("performDragOperation: Option key is being held down.");
  if (drag.file_promises) {
    import_promised_files(drag);
    return true;
  }
  log("File promise doesn't exist.");
  if (offers_files(drag)) {
    if (option) {
      log("Dragged Files --- For Create alias --- " + joined(drag.file_names));
      makeAliasForFiles(drag.file_names);
    } else {
      log("Dragged Files --- For Copy --- " + joined(drag.file_names));
      copyFiles(drag.file_names);
    }
    return true;
  }
  log("Filename PboardType doesn't exist.");
  if (drag.url) {
    log("Accepting URL: '" + *drag.url + "'");
    writeFileWithString(*drag.url);
    loadPageWithLinkString(pathTool_->linkAfterDragged());
    return true;
  }
  log("NSURLPboardType doesn't exist.");
  if (drag.vcard) {
    log("A: Dragged NSVCardPboardType Data --- " + std::to_string(drag.vcard->size()) + " bytes");
    if (!option) import_vcard(*drag.vcard);
    return true;
  }
  log("NSVCardPboardType doesn't exist");
  if (drag.text) {
    if (!option) {
      log("Dragged String --- " + *drag.text);
      writeFileWithString(*drag.text);
      loadPageWithLinkString(pathTool_->linkAfterDragged());
    }
    return true;
  }
  log("NSStringPboardType doesn't exist.");
  log("All checks failed. Ignoring this drop action");
  return true;
}

// The source writes the promised files on its own schedule; the import
// call does not wait for them.
void OrvenaWebView::import_promised_files(const dragging_info& drag) {
  std::string folder = pathTool_->draggedFilePath();
  log("Dropping in as a file promise: " + joined(drag.types));
  make_folder(folder);
  log("Saving file to path: " + folder);
  if (drag.receive_promised_files)
    for (const std::string& name : drag.receive_promised_files(folder)) log("Filename generated as: " + name);
  copyFiles({});
}

void OrvenaWebView::import_vcard(const std::string& data) {
  log("B: Dragged NSVCardPboardType Data --- " + std::to_string(data.size()) + " bytes");
  std::optional<vcard_person> person = person_from_vcard(data);
  log("First name --- " + (person ? person->first_name : std::string("(null)")));
  log("Last name --- " + (person ? person->last_name : std::string("(null)")));
  // The folder is made first: the first card dropped into a database
  // would otherwise be lost, as the copy task makes it only afterwards.
  std::string folder = pathTool_->draggedFilePath();
  if (person && make_folders(folder)) write_settings_file(folder + "vcard.vcf", person->representation);
  copyFiles({});
}

void OrvenaWebView::writeFileWithString(const std::string& text) { write_text_file(pathTool_->draggedStringPath(), text); }

// The task runs off the main thread with what it needs copied in and a
// path record of its own; the view is touched again only on the main
// thread, and only while it lives.
void OrvenaWebView::copyFiles(std::vector<std::string> files) {
  platform& desktop = desktop_;
  std::weak_ptr<bool> alive = alive_;
  desktop_.background().run([this, &desktop, alive, home = home_, files = std::move(files)] {
    copy_task(desktop, home, files);
    desktop.timers().post([this, alive] {
      if (alive.lock()) copyFilesDone();
    });
  });
}

void OrvenaWebView::copyFilesDone() {
  log("self evaluateJavaScript: GetImported(); completionHandler");
  view_->evaluate_javascript(std::string(web_ui::imported_call), nullptr);
}

void OrvenaWebView::makeAliasForFiles(const std::vector<std::string>& files) {
  std::string folder = pathTool_->draggedFilePath();
  make_folders(folder);
  link_files_into(folder, files, [this](const std::string& line) { log(line); });
  loadPageWithLinkString(pathTool_->linkAfterDragged());
}

void OrvenaWebView::loadPageWithLinkString(const std::string& link) {
  log("Calling GetImported();");
  if (!link.empty()) view_->evaluate_javascript(std::string(web_ui::imported_call), nullptr);
}

}  // namespace orvane
