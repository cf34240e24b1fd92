// The storyboard "Main": every view of the helper by its identifier, laid
// out with its controls and their actions, and taken anew at each showing.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "apps/helper/helper_context.h"
#include "apps/helper/view_controller.h"

namespace orvane {

class PreferencesWindowController;

class main_storyboard {
 public:
  explicit main_storyboard(helper_context& context) : context_(context) {}

  // A new controller with its view loaded; null for an identifier the
  // storyboard does not hold.
  std::unique_ptr<view_controller> instantiateController(const std::string& identifier);
  std::unique_ptr<PreferencesWindowController> instantiateWindowController(const std::string& identifier);
  // Leaves the identifier out, as a storyboard packed without it would be.
  void leave_out(const std::string& identifier) { left_out_.insert(identifier); }

 private:
  helper_context& context_;
  std::set<std::string> left_out_;
};

// A storyboard without a view the helper needs is a packaging fault: the
// helper says so and stops.
[[noreturn]] void packaging_fault(helper_context& context, const std::string& message);

template <class controller>
std::unique_ptr<controller> instantiate_required(helper_context& context, const std::string& identifier,
                                                 const std::string& fault) {
  std::unique_ptr<view_controller> made = context.storyboard->instantiateController(identifier);
  auto* typed = dynamic_cast<controller*>(made.get());
  if (!typed) packaging_fault(context, fault);
  made.release();
  return std::unique_ptr<controller>(typed);
}

}  // namespace orvane
