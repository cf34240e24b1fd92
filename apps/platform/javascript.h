// Text placed inside JavaScript that a front end evaluates in a page. A
// value from outside (a URL, a page title) must stay one string argument
// whatever it holds, so it is always written as a string literal with
// every character that could end the literal or the line escaped.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace orvane {

// A single-quoted literal: backslash, both quotes, line feed, carriage
// return, U+2028 and U+2029 escaped; everything else as it is.
std::string javascript_string_literal(std::string_view text);

// "function(literal, literal);" with each argument a string literal.
std::string javascript_call(std::string_view function, std::initializer_list<std::string_view> arguments);

}  // namespace orvane
