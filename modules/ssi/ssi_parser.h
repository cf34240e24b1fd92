// The server-side-include parser: document bytes pass through to the output
// until "<!--" followed (after optional blanks) by "#" opens a directive,
// which runs when "-->" closes it. Directive text is split into the
// directive's name and its attributes, with quoting and, in double quotes,
// "$name" and "${name}" replaced by variables.
#pragma once

#include <cstdint>
#include <string_view>

struct vorna_ssi_state;

// Runs the parser over the bytes; directives are executed as they close. 1.
int vorna_ssi_feed(vorna_ssi_state* state, const char* bytes, uint64_t length);
// The end of the document: text held back by an incomplete "<!--" and an
// unterminated directive are dropped.
void vorna_ssi_flush(vorna_ssi_state* state, int flag);

// Splits the directive text into the state's directive name and attribute
// list; false when there is nothing to run (an empty directive, or one that
// ends right after "=").
bool vorna_ssi_read_directive(vorna_ssi_state* state, std::string_view text);
