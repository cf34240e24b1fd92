// JSON for the ACME client. Answers are flattened into a name-value list
// whose names are paths: "a.b" for member b of member a, "c@0" for the
// first element of array c, and "a." / "c@" (empty values) marking a nested
// object or array before its contents. Strings are stored unescaped (UTF-8),
// numbers, true, false and null as written.
#pragma once

#include <string>
#include <string_view>

struct vorna_nvlist;

// 1 when the text is a JSON object; its entries are appended to the list.
// Otherwise 0 and the list is untouched.
int vorna_acme_json_parse(const char* text, size_t length, vorna_nvlist* list);

// Appends the text as a JSON string, quotes included, escaping what JSON
// requires.
void vorna_acme_json_quote(std::string& out, std::string_view text);
