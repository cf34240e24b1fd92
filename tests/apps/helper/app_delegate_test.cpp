// The status item and its popover: opening, closing, tearing off, the
// outside-click monitor and the sizes of a detached popover.
#include "helper_fixture.h"

namespace {

using namespace orvane_test;

TEST_F(helper_test, launch_sets_up_the_status_item_and_a_task_form_without_showing_it) {
  AppDelegate& delegate = launch();
  EXPECT_EQ(status().image, resources_ + "StatusBarButtonImage.png");
  EXPECT_NE(delegate.contentTaskForm(), nullptr);
  EXPECT_FALSE(popover().shown());
  ASSERT_NE(delegate.eventMonitor(), nullptr);
  EXPECT_FALSE(delegate.eventMonitor()->running());
  // The monitor object is built at launch but not yet registered with the menu bar. Registration
  // comes with the opening of the popover.
  EXPECT_EQ(menu_bar_.global_monitor_count(), 0u);
}

TEST_F(helper_test, a_status_item_click_opens_a_new_form_below_the_icon_and_the_next_closes_it) {
  AppDelegate& delegate = launch();
  TaskViewController* at_launch = delegate.contentTaskForm();
  status().click();
  EXPECT_TRUE(popover().shown());
  // No turn of the main queue runs between the click and this check, so the form made at launch
  // still exists and the new one cannot have reused its address.
  EXPECT_NE(delegate.contentTaskForm(), at_launch);
  EXPECT_EQ(popover().shown_edge, popover_edge::min_y);
  EXPECT_EQ(popover().shown_bounds.width, status().button_bounds().width);
  // 320 by 68 is the size of a form with an empty title; typing a title makes it taller.
  EXPECT_EQ(size().width, 320);
  EXPECT_EQ(size().height, 68);
  EXPECT_TRUE(delegate.eventMonitor()->running());
  status().click();
  EXPECT_FALSE(popover().shown());
  EXPECT_FALSE(delegate.eventMonitor()->running());
  EXPECT_EQ(menu_bar_.global_monitor_count(), 0u);
}

TEST_F(helper_test, text_typed_into_a_form_closed_without_saving_is_gone_at_the_next_opening) {
  opened();
  type("half a thought");
  status().click();
  // The first click closes the popover and this one opens it with a new form, so form() below must
  // be asked again for the current one.
  status().click();
  EXPECT_EQ(form().wordsField->text(), "");
}

// A click in another application closes the popover only while it shows
// the task form.
TEST_F(helper_test, a_click_elsewhere_closes_an_attached_task_form_but_not_a_confirmation) {
  opened();
  menu_bar_.click_elsewhere();
  EXPECT_FALSE(popover().shown());

  status().click();
  type("Call Ann");
  b(form().saveButton).click();
  // The content that follows a save is in place only after a turn of the main queue; the cast
  // below stops the test if the popover still shows the form.
  desktop_->advance(0);
  ASSERT_NE(dynamic_cast<LabelViewController*>(delegate_->contentController()), nullptr);
  menu_bar_.click_elsewhere();
  EXPECT_TRUE(popover().shown());
}

TEST_F(helper_test, a_torn_off_popover_stays_open_for_clicks_on_the_icon_and_elsewhere) {
  opened();
  AppDelegate& delegate = *delegate_;
  ASSERT_TRUE(popover().tear_off());
  EXPECT_TRUE(popover().detached());
  // Tearing off stops the monitor, so the click elsewhere has nothing to reach. The click on the
  // icon does arrive, and must leave a detached popover alone.
  EXPECT_FALSE(delegate.eventMonitor()->running());
  menu_bar_.click_elsewhere();
  status().click();
  EXPECT_TRUE(popover().shown());
  EXPECT_TRUE(popover().detached());
  // Its window's close button closes it.
  popover().window().click_close_button();
  EXPECT_FALSE(popover().shown());
  // Closing the window also ends the detached state, so the icon opens an attached popover again.
  status().click();
  EXPECT_TRUE(popover().shown());
  EXPECT_FALSE(popover().detached());
}

TEST_F(helper_test, tearing_off_hides_the_close_button_while_the_title_holds_text) {
  struct tear_case {
    std::string title;
    bool close_button_hidden;
  } cases[] = {{"", false}, {"x", true}};
  launch();
  for (const tear_case& c : cases) {
    status().click();
    desktop_->advance(0);
    if (!c.title.empty()) type(c.title);
    // The button starts in the opposite of the expected state, so the check passes only if tearing
    // off sets it. For the empty title it starts hidden and must come back.
    popover().window().set_close_button_hidden(!c.close_button_hidden);
    ASSERT_TRUE(popover().tear_off());
    EXPECT_EQ(popover().window().close_button_hidden(), c.close_button_hidden) << c.title;
    // A torn-off popover ignores the icon, so it has to be closed here for the next case's click
    // to open one.
    popover().window().click_close_button();
  }
}

// The window of a detached popover keeps its top edge while its content
// grows or shrinks below it.
TEST_F(helper_test, resizing_a_detached_popover_keeps_its_top_edge) {
  opened();
  ASSERT_TRUE(popover().tear_off());
  rect before = popover().window().frame();
  ASSERT_EQ(before.height, 68);
  type("x");
  rect after = popover().window().frame();
  EXPECT_EQ(after.y, before.y);
  EXPECT_EQ(after.height, 192);
  // With y, the top edge, unchanged, the bottom edge moves down by the whole growth: 192 - 68 =
  // 124.
  EXPECT_EQ(after.y + after.height - (before.y + before.height), 124);
  delegate_->setPopoverSize(320, 68);
  EXPECT_EQ(popover().window().frame().y, before.y);
}

TEST_F(helper_test, without_an_icon_the_popover_stays_closed_and_the_monitor_starts_all_the_same) {
  // Must be set before launch, which creates the status item.
  menu_bar_.status_item_has_button = false;
  AppDelegate& delegate = launch();
  EXPECT_EQ(status().image, "");
  delegate.togglePopover();
  EXPECT_FALSE(popover().shown());
  EXPECT_TRUE(delegate.eventMonitor()->running());
  // The popover is still closed, so this toggle takes the opening path a second time. The count
  // stays at 1: starting a monitor that already runs must not leave two registered.
  delegate.togglePopover();
  EXPECT_EQ(menu_bar_.global_monitor_count(), 1u);
  menu_bar_.click_elsewhere();
  EXPECT_FALSE(popover().shown());
}

TEST_F(helper_test, a_declined_click_monitor_leaves_the_popover_open_on_outside_clicks) {
  menu_bar_.global_monitors_available = false;
  AppDelegate& delegate = launch();
  status().click();
  EXPECT_TRUE(popover().shown());
  EXPECT_FALSE(delegate.eventMonitor()->running());
  menu_bar_.click_elsewhere();
  EXPECT_TRUE(popover().shown());
  // Without a monitor the icon remains a way to close the popover, as the toggle does not depend
  // on the monitor running.
  status().click();
  EXPECT_FALSE(popover().shown());
}

TEST_F(helper_test, a_replaced_content_goes_away_on_the_next_turn_of_the_main_queue) {
  opened();
  // Kept only for its address. The form it refers to is gone after the queue turn below, so the
  // comparison has to come first.
  TaskViewController& first = form();
  size_t monitors = menu_bar_.local_monitor_count();
  status().click();
  status().click();
  EXPECT_NE(&form(), &first);
  desktop_->advance(0);
  // An old form that outlived the turn would still hold its local monitor, and the count would be
  // higher than with the one form before.
  EXPECT_EQ(menu_bar_.local_monitor_count(), monitors);
}

}  // namespace
