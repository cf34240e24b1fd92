/* Behaviour shared by every console page: the menu toggle of narrow
   screens and the first input field taking the focus. */
$(function () {
  $('#toggle').on('click', function () { $('.cd-primary-nav').toggleClass('is-visible'); });
  var fields = document.querySelectorAll('input.wtext, textarea.wtext');
  if (fields.length) fields[0].focus();
});
