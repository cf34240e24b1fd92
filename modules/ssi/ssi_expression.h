// Conditions of "if" and "elif": comparisons of strings and regular
// expressions joined by "!", "||", "&&" and parentheses. Note the binding:
// an expression is a list of or-lists joined by "&&", so "a && b || c"
// reads as a and (b or c). Every part is evaluated, none is skipped.
#pragma once

#include <string>
#include <string_view>

struct vorna_ssi_state;

enum : int {
  VORNA_SSI_EXPR_FALSE = 0,
  VORNA_SSI_EXPR_TRUE = 1,
  VORNA_SSI_EXPR_FAILED = -1,
};

// Groups nested deeper than this fail the expression instead of the stack.
constexpr int VORNA_SSI_EXPR_DEPTH_LIMIT = 32;

// The value of the expression; on failure the message for the document
// (at most 127 bytes) is in `error`. A regular expression that matches
// leaves its whole match and captures in the variables "0" to "9".
int vorna_ssi_eval_expression(vorna_ssi_state* state, std::string_view text, std::string& error);
